#include "base/clock.h"

#include <time.h>

#include <algorithm>

#include "base/task_pool.h"

namespace murmurel {

namespace {

using namespace std::chrono_literals;

Clock::Instant readClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Condition variables time out on CLOCK_MONOTONIC. For another clock we wait in
// slices and re-read that clock after each one: boot time runs on across a suspend
// and the wall clock can be stepped, so a single long wait could overshoot by hours.
// `maxSlice` bounds how late such a jump is noticed; it also keeps
// steady_clock::now() + slice clear of overflow for "never" deadlines.
bool sleepOn(clockid_t id, std::stop_token token, Clock::Instant deadline, Clock::Duration maxSlice) {
  TaskPool::BlockingScope sleeping;  // on a pool thread, another may take its place
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  for (;;) {
    const Clock::Instant now = readClock(id);
    if (now >= deadline) return true;
    if (token.stop_requested()) return false;
    wake.wait_for(lock, token, std::min<Clock::Duration>(deadline - now, maxSlice), [] { return false; });
  }
}

}  // namespace

Clock::Instant MonotonicClock::now() const { return readClock(CLOCK_MONOTONIC); }

bool MonotonicClock::sleepUntil(std::stop_token token, Instant deadline) const {
  return sleepOn(CLOCK_MONOTONIC, std::move(token), deadline, 24h);
}

const MonotonicClock& MonotonicClock::instance() {
  static const MonotonicClock clock;
  return clock;
}

bool MonotonicClock::lastsForTheProcess() const { return this == &instance(); }

Clock::Instant ContinuousClock::now() const { return readClock(CLOCK_BOOTTIME); }

bool ContinuousClock::sleepUntil(std::stop_token token, Instant deadline) const {
  return sleepOn(CLOCK_BOOTTIME, std::move(token), deadline, 1s);
}

const ContinuousClock& ContinuousClock::instance() {
  static const ContinuousClock clock;
  return clock;
}

bool ContinuousClock::lastsForTheProcess() const { return this == &instance(); }

Clock::Instant WallClock::now() const { return readClock(CLOCK_REALTIME); }

bool WallClock::sleepUntil(std::stop_token token, Instant deadline) const {
  return sleepOn(CLOCK_REALTIME, std::move(token), deadline, 1s);
}

const WallClock& WallClock::instance() {
  static const WallClock clock;
  return clock;
}

bool WallClock::lastsForTheProcess() const { return this == &instance(); }

std::chrono::system_clock::time_point WallClock::toTimePoint(Instant instant) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(instant));
}

ManualClock::ManualClock(Instant start) : now_(start) {}

Clock::Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool ManualClock::sleepUntil(std::stop_token token, Instant deadline) const {
  TaskPool::BlockingScope sleeping;
  std::unique_lock lock(mutex_);
  if (now_ >= deadline) return true;
  if (token.stop_requested()) return false;
  ++sleepers_;
  // Wakes waitForSleepers as well as the other sleepers; they re-check and park again.
  changed_.notify_all();
  const bool reached = changed_.wait(lock, token, [&] { return now_ >= deadline; });
  --sleepers_;
  return reached;
}

void ManualClock::advance(Duration by) {
  {
    std::lock_guard lock(mutex_);
    if (by > Duration::zero()) now_ += by;
  }
  changed_.notify_all();
}

void ManualClock::set(Instant to) {
  {
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, to);
  }
  changed_.notify_all();
}

std::size_t ManualClock::sleeperCount() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

void ManualClock::waitForSleepers(std::size_t count) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return sleepers_ >= count; });
}

}  // namespace murmurel
