#pragma once

#include <chrono>

#include "base/iso8601.h"

namespace murmurel::testing {

// The moment the diagnostics tests call "now": 2026-03-01T14:05:09Z, the time in the
// names of their sample crash reports.
inline const SystemTime kNow = SystemTime(std::chrono::seconds(1772373909));

}  // namespace murmurel::testing
