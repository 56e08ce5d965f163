#include "diagnostics/support_log_line.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace murmurel {

std::optional<std::string> writeSupportLogLine(const nlohmann::json& value) {
  std::optional<std::string> compact = json::tryWrite(value);
  if (!compact) return std::nullopt;
  // Compact JSON has no "/" outside string literals, and "\/" is a valid escape
  // inside them, so escaping every byte is safe. A "/" byte never occurs inside a
  // multi-byte UTF-8 sequence either.
  std::string line;
  line.reserve(compact->size() + 16);
  for (char c : *compact) {
    if (c == '/') line.push_back('\\');
    line.push_back(c);
  }
  return line;
}

}  // namespace murmurel
