#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace murmurel {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-12-14T05:49:01.123Z": UTC, milliseconds (truncated), as the log writes.
std::string formatIso8601Milliseconds(SystemTime time);
// "2026-12-14T05:49:01Z": UTC, whole seconds (truncated).
std::string formatIso8601Seconds(SystemTime time);

// Strict whole-second form only ("YYYY-MM-DDTHH:MM:SSZ"); anything else is absent.
std::optional<SystemTime> parseIso8601Seconds(std::string_view text);
// Fractional-second form ("YYYY-MM-DDTHH:MM:SS.fffZ", 1-9 fraction digits); a
// missing fraction is refused.
std::optional<SystemTime> parseIso8601Fractional(std::string_view text);

}  // namespace murmurel
