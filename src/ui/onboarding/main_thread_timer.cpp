/*
 * Turns a timer queue firing into a main-thread post that is guarded twice: by the timer object's
 * lifetime flag and by the cancel flag each call gets.
 */
#include "ui/onboarding/main_thread_timer.h"

#include <utility>

#include "base/main_executor.h"
#include "base/timer_queue.h"

namespace murmurel {

TimerQueueMainThreadTimer::TimerQueueMainThreadTimer(TimerQueue& timers, MainExecutor& main)
    : timers_(timers), main_(main), alive_(std::make_shared<bool>(true)) {}

TimerQueueMainThreadTimer::~TimerQueueMainThreadTimer() { *alive_ = false; }

std::function<void()> TimerQueueMainThreadTimer::scheduleAfter(Clock::Duration delay, std::function<void()> work) {
  // The flag lives on the main thread: a cancel between the firing and the posted run
  // still wins.
  auto cancelled = std::make_shared<bool>(false);
  std::weak_ptr<bool> alive = alive_;
  MainExecutor* main = &main_;
  TimerQueue::Handle handle =
      timers_.scheduleAfter(delay, [main, alive, cancelled, work = std::move(work)]() mutable {
        // The timer object is gone, so nothing is posted.
        if (alive.expired()) return;
        main->post([alive, cancelled, work = std::move(work)] {
          const auto live = alive.lock();
          // Checked again on the main thread, because the timer may have been destroyed or
          // cancelled between the post and the run.
          if (!live || !*live || *cancelled) return;
          work();
        });
      });
  return [handle, cancelled]() mutable {
    *cancelled = true;
    handle.cancel();
  };
}

}  // namespace murmurel
