/*
 * Checks the conversion between SystemTime and absolute seconds both ways: fixed points with
 * fractions on each side of the reference instant, a round trip to within a microsecond, and
 * refusal of NaN, infinities and values beyond the nanosecond range.
 */
#include "base/absolute_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace murmurel {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Builds an instant from Unix seconds plus nanoseconds.
SystemTime unix(std::int64_t secs, std::int64_t nanos = 0) { return SystemTime{seconds{secs} + nanoseconds{nanos}}; }

TEST(AbsoluteTime, CountsSecondsFromTheStartOf2001) {
  EXPECT_EQ(absoluteTime(unix(978'307'200)), 0.0);
  EXPECT_EQ(absoluteTime(unix(0)), -978'307'200.0);
  EXPECT_EQ(absoluteTime(unix(978'307'200 + 86'400, 500'000'000)), 86'400.5);
  // A quarter second before the reference instant gives a negative fraction, which the conversion
  // must carry into the whole seconds.
  EXPECT_EQ(absoluteTime(unix(978'307'199, 750'000'000)), -0.25);
}

TEST(AbsoluteTime, RoundTripsTodaysDatesToTheMicrosecond) {
  const SystemTime time = unix(1'765'000'000, 123'456'789);
  const auto back = systemTimeFromAbsoluteTime(absoluteTime(time));
  ASSERT_TRUE(back);
  EXPECT_LT(std::chrono::abs(*back - time), std::chrono::microseconds{1});
}

TEST(AbsoluteTime, RefusesWhatNoInstantCanHold) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), 1e300, -1e300, 9.3e9, -1.0e10}) {
    EXPECT_FALSE(systemTimeFromAbsoluteTime(bad)) << bad;
  }
  // Just inside that limit on both sides.
  EXPECT_TRUE(systemTimeFromAbsoluteTime(8.0e9));
  EXPECT_TRUE(systemTimeFromAbsoluteTime(-8.0e9));
  EXPECT_EQ(systemTimeFromAbsoluteTime(-0.25), unix(978'307'199, 750'000'000));
}

}  // namespace
}  // namespace murmurel
