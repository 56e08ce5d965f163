#pragma once

#include <string>

#include "base/uuid.h"

namespace murmurel {

// A UUID as the model files' names and the log write it: 36 lower-case characters.
inline std::string lowercaseUuidText(const Uuid& uuid) {
  std::string text = uuid.toString();
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace murmurel
