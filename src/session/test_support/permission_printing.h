#pragma once

// How the permission answers read in a test's failure message.

#include <ostream>

#include "session/permission_checker.h"

namespace murmurel {

inline void PrintTo(const AccessibilityTrust& trust, std::ostream* out) {
  *out << (trust.trusted ? "trusted" : trust.undetermined ? "undetermined" : "not trusted") << " (" << trust.reason
       << ")";
}

}  // namespace murmurel
