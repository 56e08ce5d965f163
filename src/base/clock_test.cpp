/*
 * Tests the clocks through Clock's interface. The three real clocks run the same parameterized
 * cases, and each is checked against clock_gettime on the clock id it is paired with. ManualClock
 * is tested by moving its time by hand and watching which sleepers wake. As the expectations show,
 * a sleep answers true when its deadline is reached and false when its stop token ends it.
 */
#include "base/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <future>
#include <thread>

namespace murmurel {
namespace {

using namespace std::chrono_literals;

// Reads the kernel clock `id` and turns it into an Instant of the same kind the clock answers, so
// that the two can be compared directly.
Clock::Instant osNow(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Pairs a clock with the kernel clock it must read; `name` labels the test and its printout.
struct RealClockCase {
  const char* name;
  const Clock& clock;
  clockid_t id;
};

// Without this overload, gtest would print a failing parameter as raw bytes.
void PrintTo(const RealClockCase& c, std::ostream* os) { *os << c.name; }

class RealClockTest : public ::testing::TestWithParam<RealClockCase> {};

// Reading the wrong source or the wrong unit puts now() outside the bracket.
TEST_P(RealClockTest, ReadsItsOwnSourceInNanoseconds) {
  const auto& c = GetParam();
  const Clock::Instant before = osNow(c.id);
  const Clock::Instant reading = c.clock.now();
  const Clock::Instant after = osNow(c.id);
  EXPECT_LE(before, reading);
  EXPECT_LE(reading, after);
}

TEST_P(RealClockTest, SleepEndsAtTheDeadlineOnItsOwnClock) {
  const Clock& clock = GetParam().clock;
  const Clock::Instant deadline = clock.now() + 20ms;
  // An empty stop token can never be stopped, so the sleep can only end by reaching its deadline.
  EXPECT_TRUE(clock.sleepUntil({}, deadline));
  EXPECT_GE(clock.now(), deadline);

  EXPECT_TRUE(clock.sleepFor({}, -1s)) << "a deadline in the past is already reached";
}

TEST_P(RealClockTest, StopEndsAFarSleep) {
  const Clock& clock = GetParam().clock;
  std::stop_source alreadyStopped;
  alreadyStopped.request_stop();
  // The stop is already requested when the call starts, so the call must answer false at once
  // rather than wait an hour.
  EXPECT_FALSE(clock.sleepFor(alreadyStopped.get_token(), 1h));

  // Whether the stop lands before or during the sleep, the sleep ends with false.
  std::stop_source stop;
  // If the stop were missed, get() below would block for the full hour.
  auto sleeper = std::async(std::launch::async, [&] { return clock.sleepFor(stop.get_token(), 1h); });
  stop.request_stop();
  EXPECT_FALSE(sleeper.get());
}

// The name generator makes test names such as ReadsItsOwnSourceInNanoseconds/Continuous.
INSTANTIATE_TEST_SUITE_P(Clocks, RealClockTest,
                         ::testing::Values(RealClockCase{"Monotonic", MonotonicClock::instance(), CLOCK_MONOTONIC},
                                           RealClockCase{"Continuous", ContinuousClock::instance(), CLOCK_BOOTTIME},
                                           RealClockCase{"Wall", WallClock::instance(), CLOCK_REALTIME}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WallClockTest, ConvertsToSystemTimePoints) {
  // 1'700'000'000 s plus 123'456'789 ns must come back unchanged as time since the system_clock
  // epoch.
  const auto instant = Clock::Instant{1'700'000'000s + 123'456'789ns};
  EXPECT_EQ(WallClock::toTimePoint(instant).time_since_epoch(), instant);

  const auto fromClock = WallClock::toTimePoint(WallClock::instance().now());
  const auto fromSystem = std::chrono::system_clock::now();
  EXPECT_LE(fromClock, fromSystem);
  // The wall reading is taken first, so it may not be later than system_clock's reading, and it
  // must lie within one minute of it.
  EXPECT_GT(fromClock, fromSystem - 1min);
}

TEST(ManualClockTest, MovesOnlyForwardWhenTold) {
  ManualClock clock(Clock::Instant{100s});
  EXPECT_EQ(clock.now(), 100s);
  clock.advance(5s);
  clock.advance(250ms);
  // 100 s + 5 s + 250 ms = 105.25 s, written as 105250 ms.
  EXPECT_EQ(clock.now(), 105250ms);
  clock.set(Clock::Instant{50s});
  EXPECT_EQ(clock.now(), 105250ms) << "set never moves backwards";
  clock.set(Clock::Instant{200s});
  EXPECT_EQ(clock.now(), 200s);
}

TEST(ManualClockTest, SleepersWakeWhenTimeReachesTheirDeadline) {
  ManualClock clock;
  auto early = std::async(std::launch::async, [&] {
    clock.sleepUntil({}, Clock::Instant{5s});
    return clock.now();
  });
  auto late = std::async(std::launch::async, [&] {
    clock.sleepUntil({}, Clock::Instant{10s});
    return clock.now();
  });
  // Waits until both threads are parked, so the count and the wake order are checked on sleepers
  // that are really waiting.
  clock.waitForSleepers(2);
  EXPECT_EQ(clock.sleeperCount(), 2u);

  // Time goes from 0 to 6 s: this passes the 5 s deadline but not the 10 s one, so only `early`
  // wakes, and it sees 6 s.
  clock.advance(6s);
  EXPECT_EQ(early.get(), 6s);
  // A time equal to the deadline counts as reached.
  clock.set(Clock::Instant{10s});
  EXPECT_EQ(late.get(), 10s) << "the later sleeper must not wake on the first advance";
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST(ManualClockTest, ReachedDeadlineDoesNotPark) {
  ManualClock clock(Clock::Instant{10s});
  // The deadline equals now, so the sleep answers true without parking.
  EXPECT_TRUE(clock.sleepUntil({}, Clock::Instant{10s}));
  EXPECT_TRUE(clock.sleepFor({}, 0s));
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST(ManualClockTest, StopWakesASleeperWithFalse) {
  ManualClock clock;
  std::stop_source stop;
  auto sleeper = std::async(std::launch::async, [&] { return clock.sleepFor(stop.get_token(), 1s); });
  clock.waitForSleepers(1);
  stop.request_stop();
  EXPECT_FALSE(sleeper.get());
  EXPECT_EQ(clock.sleeperCount(), 0u);
  // A stop wakes the sleeper without moving time, which stays at the default start of 0.
  EXPECT_EQ(clock.now(), 0s);
}

}  // namespace
}  // namespace murmurel
