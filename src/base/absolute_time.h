#pragma once

#include <optional>

#include "base/iso8601.h"

namespace murmurel {

// "Absolute time": seconds since 2001-01-01T00:00:00Z as a double, with fraction. The
// vocabulary file stores its dates this way and the capture timestamps use it.
double absoluteTime(SystemTime time);

// The instant the seconds name, or nullopt when they are not finite or lie beyond
// what SystemTime holds (about the years 1678 to 2261).
std::optional<SystemTime> systemTimeFromAbsoluteTime(double seconds);

}  // namespace murmurel
