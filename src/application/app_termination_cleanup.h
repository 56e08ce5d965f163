#pragma once

// The bounded clean-up at quit: the dictation service gets a bounded time to take the
// worker down, and the quit's end is told exactly once, by whichever side finishes
// first: the unload when it is done in time, the waiting thread when the time is up
// (after its warning). What is told is whether the unload completed; the run's clean
// exit is marked from it later, once everything else is down too.

#include <chrono>
#include <functional>
#include <stop_token>

#include "base/clock.h"

namespace murmurel {

class BackgroundExecutor;

struct AppTerminationCleanup {
  enum class Outcome { completed, timedOut };

  static constexpr Clock::Duration kDefaultTimeout = std::chrono::seconds(5);

  struct Actions {
    // Runs on the executor's thread, never on the waiting one. Its token stops when the
    // waiting thread gave up on it.
    std::function<void(std::stop_token)> unload;
    // The quit's end, on the side that claimed it.
    std::function<void(bool unloadCompleted)> finish;
    std::function<void()> logTimeout;
    // Runs on the waiting thread after the deadline passed, before it claims the final
    // steps; lets a test finish the unload in that gap.
    std::function<void()> afterDeadline;
  };

  // Starts the unload on `executor`, then blocks the calling thread until it finished
  // or `timeout` passed on `clock`, counted from the start. The side that claims first
  // finishes (after the warning on a time-out); the other one does nothing more. An
  // unload still running when this returns may go on, but can no longer finish or log;
  // `executor` and the actions must outlive it. Either way the quit's end has been told
  // when this returns.
  static Outcome run(Clock::Duration timeout, const Clock& clock, BackgroundExecutor& executor, Actions actions);
};

}  // namespace murmurel
