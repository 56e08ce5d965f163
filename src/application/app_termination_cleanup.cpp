#include "application/app_termination_cleanup.h"

#include <memory>
#include <mutex>
#include <utility>

#include "base/background_executor.h"

namespace murmurel {
namespace {

// Whoever claims it owns the final steps (mark and log); the lock is released before
// them, so neither side holds it while it writes the run state or the log.
struct Finalizer {
  std::mutex lock;
  bool claimed = false;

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
    shared->markCleanExit();
    shared->logCleanExit(true);
    done.request_stop();
  });
  const Clock::Instant deadline = clock.now() + timeout;
  if (!clock.sleepUntil(done.get_token(), deadline)) return Outcome::completed;

  if (shared->afterDeadline) shared->afterDeadline();
  const bool claimed = finalizer->claim();
  abandon.request_stop();
  if (!claimed) return Outcome::timedOut;
  shared->logTimeout();
  shared->markCleanExit();
  shared->logCleanExit(false);
  return Outcome::timedOut;
}

}  // namespace murmurel
