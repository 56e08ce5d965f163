#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>

#include "base/clock.h"

namespace murmurel {

// The clock all lifecycle timing is measured on: readings are durations since the
// clock's own origin.
class LocalModelLifecycleClock {
 public:
  using Duration = std::chrono::nanoseconds;

  virtual ~LocalModelLifecycleClock() = default;

  virtual Duration now() const = 0;
  // Blocks for `duration`; throws CancellationError when `token` is stopped first.
  virtual void sleep(std::stop_token token, Duration duration) const = 0;
  // The clock this one counts on, so that a deadline can be armed on the task pool's
  // timer instead of a sleeping thread; `now() + d` on this clock is `timerClock()->now()
  // + d` on that one. nullptr: a deadline sleeps in `sleep`.
  virtual const Clock* timerClock() const { return nullptr; }
};

// The production clock: CLOCK_BOOTTIME, which keeps counting while the machine sleeps,
// so a download left running over a suspend is still bounded by its deadline.
class ContinuousLocalModelLifecycleClock final : public LocalModelLifecycleClock {
 public:
  // Reads `continuousClock` (CLOCK_BOOTTIME in the application), which must outlive
  // it; the origin is the moment of construction.
  explicit ContinuousLocalModelLifecycleClock(const Clock& continuousClock);

  Duration now() const override;
  void sleep(std::stop_token token, Duration duration) const override;
  const Clock* timerClock() const override { return &clock_; }

 private:
  const Clock& clock_;
  Clock::Instant origin_;
};

// A lifecycle clock that moves only when a test advances it. Starts at 0.
class ManualLocalModelLifecycleClock final : public LocalModelLifecycleClock {
 public:
  ManualLocalModelLifecycleClock() = default;

  Duration now() const override;
  void sleep(std::stop_token token, Duration duration) const override;
  const Clock* timerClock() const override { return &clock_; }

  void advance(Duration by) { clock_.advance(by); }
  // Threads currently asleep on this clock, and a wait until at least `count` are, so
  // a test knows a deadline is armed before it moves time.
  std::size_t sleeperCount() const { return clock_.sleeperCount(); }
  void waitForSleepers(std::size_t count) const { clock_.waitForSleepers(count); }

 private:
  ManualClock clock_;
};

}  // namespace murmurel
