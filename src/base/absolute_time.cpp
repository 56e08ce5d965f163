#include "base/absolute_time.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace murmurel {
namespace {

constexpr std::int64_t kReferenceUnixSeconds = 978'307'200;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

double absoluteTime(SystemTime time) {
  // Whole seconds and the fraction apart: the nanosecond count itself has more digits
  // than a double keeps.
  const std::int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = nanos / kNanosPerSecond;
  std::int64_t fraction = nanos % kNanosPerSecond;
  if (fraction < 0) {
    fraction += kNanosPerSecond;
    seconds -= 1;
  }
  return static_cast<double>(seconds - kReferenceUnixSeconds) +
         static_cast<double>(fraction) / static_cast<double>(kNanosPerSecond);
}

std::optional<SystemTime> systemTimeFromAbsoluteTime(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  const double whole = std::floor(seconds);
  // One second of margin below the nanosecond range leaves room for the fraction.
  const double limit =
      static_cast<double>(std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1 - kReferenceUnixSeconds);
  if (whole > limit || whole < -limit) return std::nullopt;
  const auto unixSeconds = static_cast<std::int64_t>(whole) + kReferenceUnixSeconds;
  const auto fractionNanos = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e9));
  const std::chrono::nanoseconds since{unixSeconds * kNanosPerSecond + fractionNanos};
  return SystemTime{std::chrono::duration_cast<SystemTime::duration>(since)};
}

}  // namespace murmurel
