#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace murmurel {

// The text of one support log line: compact JSON with every "/" written as "\/",
// the form both the application's and the worker's log lines take. Absent when the
// value has no JSON form (a NaN or infinite number, text that is not valid UTF-8).
std::optional<std::string> writeSupportLogLine(const nlohmann::json& value);

}  // namespace murmurel
