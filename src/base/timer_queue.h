#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"

namespace murmurel {

// Delayed work on a chosen clock (dispatch asyncAfter with cancellable work items).
// One thread sleeps on the clock until the earliest deadline and runs due work in
// deadline order (ties in scheduling order). Driving it with a ManualClock makes
// time-outs deterministic in tests.
class TimerQueue {
 public:
  class Handle {
   public:
    Handle() = default;
    // Cancels the work if it has not started. Returns true when this call stopped it
    // from ever running; false when it already ran, is running, or was cancelled before.
    bool cancel();

   private:
    friend class TimerQueue;
    Handle(std::weak_ptr<TimerQueue*> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    std::weak_ptr<TimerQueue*> owner_;
    std::uint64_t id_ = 0;
  };

  TimerQueue(const Clock& clock, std::string label);
  // Drops work not yet due and joins the thread.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  const Clock& clock() const { return clock_; }

  Handle scheduleAt(Clock::Instant deadline, std::function<void()> work);
  Handle scheduleAfter(Clock::Duration delay, std::function<void()> work);

  // Number of entries waiting (tests use it to know a time-out is armed).
  std::size_t pendingCount() const;

 private:
  bool cancel(std::uint64_t id);
  void run(std::stop_token token);

  const Clock& clock_;
  std::string label_;
  // The clock is read under it: a ManualClock's lock nests inside as a leaf. Work
  // runs with it released.
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  struct Entry {
    std::uint64_t id;
    std::function<void()> work;
  };
  std::multimap<Clock::Instant, Entry> entries_;
  std::uint64_t nextId_ = 1;
  // The deadline the thread sleeps towards, and the way to wake it when an earlier
  // entry arrives: the clock's sleep only ends on its deadline or a stop request.
  std::optional<Clock::Instant> sleepingUntil_;
  std::stop_source wakeSleeper_;
  std::shared_ptr<TimerQueue*> self_;
  std::jthread thread_;
};

}  // namespace murmurel
