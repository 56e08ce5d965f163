#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace murmurel {

// One reading source for time. Instants are nanoseconds since the clock's own origin
// (boot for the monotonic and continuous clocks, the Unix epoch for the wall clock),
// so instants of different clocks must never be compared.
class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using Instant = std::chrono::nanoseconds;

  virtual ~Clock() = default;

  virtual Instant now() const = 0;

  // Blocks until now() >= deadline or the token is stopped, whichever comes first.
  // Returns true when the deadline was reached, false when stopped.
  virtual bool sleepUntil(std::stop_token token, Instant deadline) const = 0;

  bool sleepFor(std::stop_token token, Duration duration) const {
    return sleepUntil(std::move(token), now() + duration);
  }

  // Whether the clock lasts as long as the process (the system clocks' instance()): a
  // task pool then keeps its timer for the pool's life instead of ending it with its
  // last holder, since nothing can take such a clock away under it. Another object of
  // a system clock's class is its owner's, and goes with it.
  virtual bool lastsForTheProcess() const { return false; }
};

// CLOCK_MONOTONIC: does not count time the machine sleeps.
class MonotonicClock final : public Clock {
 public:
  Instant now() const override;
  bool sleepUntil(std::stop_token token, Instant deadline) const override;
  bool lastsForTheProcess() const override;
  static const MonotonicClock& instance();
};

// CLOCK_BOOTTIME: keeps counting while the machine sleeps.
class ContinuousClock final : public Clock {
 public:
  Instant now() const override;
  bool sleepUntil(std::stop_token token, Instant deadline) const override;
  bool lastsForTheProcess() const override;
  static const ContinuousClock& instance();
};

// CLOCK_REALTIME: nanoseconds since 1970-01-01T00:00:00Z.
class WallClock final : public Clock {
 public:
  Instant now() const override;
  bool sleepUntil(std::stop_token token, Instant deadline) const override;
  bool lastsForTheProcess() const override;
  static const WallClock& instance();
  static std::chrono::system_clock::time_point toTimePoint(Instant instant);
};

// A clock that only moves when a test tells it to. Sleepers wake when an advance
// reaches their deadline or their token is stopped.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = Instant{0});

  Instant now() const override;
  bool sleepUntil(std::stop_token token, Instant deadline) const override;

  void advance(Duration by);
  void set(Instant to);  // never moves backwards

  // Number of threads currently parked in sleepUntil. Lets a test wait until a
  // worker is asleep before it advances time, instead of guessing with a sleep.
  std::size_t sleeperCount() const;
  // Blocks until at least `count` threads are parked in sleepUntil.
  void waitForSleepers(std::size_t count) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  Instant now_;
  mutable std::size_t sleepers_ = 0;
};

}  // namespace murmurel
