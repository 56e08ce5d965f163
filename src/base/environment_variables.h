#pragma once

// The environment variables a process runs with, as a value: read once by the place
// that builds the real environment and handed down from there, so that code below never
// reads the process's own variables and a test can name every one of them.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace murmurel {

// Variable name to value.
using EnvironmentVariables = std::map<std::string, std::string, std::less<>>;

// The variables of this process now. Only a process's main (and the one place that
// builds its environment) calls it.
EnvironmentVariables processEnvironmentVariables();

// The value of `name`, set (possibly empty) or nullopt.
std::optional<std::string> variableValue(const EnvironmentVariables& variables, std::string_view name);

// The value of `name` when it is an absolute path, else nullopt (unset, empty and
// relative values are ignored, as the XDG rules say).
std::optional<std::string> absolutePathVariable(const EnvironmentVariables& variables, std::string_view name);

}  // namespace murmurel
