#include "dictation/float_log_value.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace murmurel {

nlohmann::json floatLogValue(float value) {
  if (!std::isfinite(value)) return nullptr;
  char buffer[32];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  double result = static_cast<double>(value);
  std::from_chars(buffer, written.ptr, result);
  return result;
}

}  // namespace murmurel
