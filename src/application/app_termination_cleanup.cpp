#include "application/app_termination_cleanup.h"

#include <latch>
#include <memory>
#include <mutex>
#include <utility>

#include "base/background_executor.h"

namespace murmurel {
namespace {

// Whoever claims it owns the final steps; the lock is released before them, so neither
// side holds it while it logs or records the quit's end.
struct Finalizer {
  std::mutex lock;
  bool claimed = false;
  // Counted down once the unload's side has finished.
  std::latch unloadFinished{1};

  bool claim() {
    std::lock_guard guard(lock);
    return !std::exchange(claimed, true);
  }
};

}  // namespace

AppTerminationCleanup::Outcome AppTerminationCleanup::run(Clock::Duration timeout, const Clock& clock,
                                                          BackgroundExecutor& executor, Actions actions) {
  auto finalizer = std::make_shared<Finalizer>();
  auto shared = std::make_shared<Actions>(std::move(actions));
  // The signal: the unload stops it once it has claimed and finished the final steps.
  std::stop_source done;
  std::stop_source abandon;
  executor.start([finalizer, shared, done, token = abandon.get_token()]() mutable {
    try {
      shared->unload(token);
    } catch (...) {
      // An unload that failed is over all the same: the run still ends cleanly.
    }
    if (!finalizer->claim()) return;
    shared->finish(true);
    finalizer->unloadFinished.count_down();
    done.request_stop();
  });
  const Clock::Instant deadline = clock.now() + timeout;
  if (!clock.sleepUntil(done.get_token(), deadline)) return Outcome::completed;

  if (shared->afterDeadline) shared->afterDeadline();
  const bool claimed = finalizer->claim();
  abandon.request_stop();
  if (!claimed) {
    // The unload claimed in the gap and is finishing on its own thread: wait for it, so
    // that the quit's end is told before this returns.
    finalizer->unloadFinished.wait();
    return Outcome::timedOut;
  }
  shared->logTimeout();
  shared->finish(false);
  return Outcome::timedOut;
}

}  // namespace murmurel
