#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"

namespace murmurel {

class MainExecutor;
class TimerQueue;

// Runs work on the main thread after a delay. The pages' automatic steps use it, so
// tests drive them with a fake.
class MainThreadTimer {
 public:
  virtual ~MainThreadTimer() = default;
  // Returns a function that cancels the work; once it returned, the work never starts.
  // Both the returned function and the work run on the main thread.
  virtual std::function<void()> scheduleAfter(Clock::Duration delay, std::function<void()> work) = 0;
};

// On a timer queue (the application's continuous clock, so the wait counts the
// machine's sleep), the work posted to the main executor when it is due.
class TimerQueueMainThreadTimer final : public MainThreadTimer {
 public:
  // Both must outlive it; work still pending when it goes never runs.
  TimerQueueMainThreadTimer(TimerQueue& timers, MainExecutor& main);
  ~TimerQueueMainThreadTimer() override;

  std::function<void()> scheduleAfter(Clock::Duration delay, std::function<void()> work) override;

 private:
  TimerQueue& timers_;
  MainExecutor& main_;
  std::shared_ptr<bool> alive_;
};

}  // namespace murmurel
