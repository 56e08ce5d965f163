#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/task_pool.h"

namespace murmurel {

// Delayed work on a chosen clock (dispatch asyncAfter with cancellable work items).
// Due work runs one item at a time in deadline order (ties in scheduling order), on the
// threads of a pool; the deadlines are kept by the pool's one timer for the clock, so a
// queue costs no thread of its own. Driving it with a ManualClock makes time-outs
// deterministic in tests.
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
    struct Owner;
    Handle(std::weak_ptr<Owner> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    std::weak_ptr<Owner> owner_;
    std::uint64_t id_ = 0;
  };

  TimerQueue(TaskPool& pool, const Clock& clock, std::string label);
  // Drops work not yet run and waits for an item that is running (unless it is that
  // item that destroys the queue).
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  const Clock& clock() const { return clock_; }

  Handle scheduleAt(Clock::Instant deadline, std::function<void()> work);
  Handle scheduleAfter(Clock::Duration delay, std::function<void()> work);

  // Number of entries waiting (tests use it to know a time-out is armed).
  std::size_t pendingCount() const;

 private:
  const Clock& clock_;
  std::shared_ptr<detail::ClockTimer> timer_;
  std::shared_ptr<Handle::Owner> owner_;
};

}  // namespace murmurel
