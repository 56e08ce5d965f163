/*
 * Turns numbers into log-friendly values: a float becomes the double of its shortest decimal text,
 * and a double becomes a saturating rounded 64-bit integer.
 */
#include "dictation/float_log_value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace murmurel {

nlohmann::json floatLogValue(float value) {
  if (!std::isfinite(value)) return nullptr;
  char buffer[32];
  // to_chars with no precision writes the shortest text that reads back as the same float. If
  // parsing fails, result keeps the widened value.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  double result = static_cast<double>(value);
  std::from_chars(buffer, written.ptr, result);
  return result;
}

std::int64_t roundedToInt64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return std::llround(value);
}

}  // namespace murmurel
