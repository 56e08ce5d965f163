/*
 * Copies the process's environ into a name-to-value map once, and answers lookups on that map, one
 * of which keeps only absolute paths.
 */
#include "base/environment_variables.h"

extern char** environ;

namespace murmurel {

EnvironmentVariables processEnvironmentVariables() {
  EnvironmentVariables variables;
  // The walk stops at a null environ or at its terminating null entry; an entry without '=' is
  // skipped.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == text.npos) continue;
    // The first of a name given twice is the one getenv would have answered.
    variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return variables;
}

std::optional<std::string> variableValue(const EnvironmentVariables& variables, std::string_view name) {
  const auto found = variables.find(name);
  if (found == variables.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> absolutePathVariable(const EnvironmentVariables& variables, std::string_view name) {
  std::optional<std::string> value = variableValue(variables, name);
  // Only a value starting with '/' counts; an unset, empty or relative value gives nullopt.
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}

}  // namespace murmurel
