// The worker runtime's shutdown: refuse new work at once, stop what can be stopped,
// wait a bounded time for the operations in progress, and only then unload the engines.
// A drain that times out unloads nothing, so an engine still in use is never pulled
// from under a request; a later attempt finishes the job.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "worker/worker_runtime.h"

namespace murmurel {
namespace {

constexpr std::chrono::milliseconds kDrainPollInterval(10);

}  // namespace

NativeShutdownResponse WorkerRuntime::shutdown(std::stop_token stop) {
  SharedTask<NativeShutdownResponse> attempt;
  {
    std::lock_guard lock(mutex_);
    if (currentHealth_.state == NativeRuntimeState::shutdown) return NativeShutdownResponse{true, currentHealth_};
    // A finished attempt still in the field was stuck (a clean one leaves the state
    // shutdown); a new call then makes a new attempt.
    if (shutdownTask_.valid() && !shutdownTask_.isDone()) {
      attempt = shutdownTask_;
    } else {
      // New work is refused from this very step: the health says shuttingDown exactly
      // when no operation can be admitted any more.
      isShuttingDown_ = true;
      currentHealth_ = shuttingDownHealthLocked();
      attempt = SharedTask<NativeShutdownResponse>(pool_,
                                                   [this](std::stop_token token) { return performShutdown(token); });
      shutdownTask_ = attempt;
    }
  }
  const NativeShutdownResponse result = attempt.get(stop);
  SharedTask<NativeShutdownResponse> finished;  // released after the lock
  std::lock_guard lock(mutex_);
  if (shutdownTask_ == attempt) finished = std::move(shutdownTask_);
  return result;
}

NativeShutdownResponse WorkerRuntime::performShutdown(std::stop_token stop) {
  SharedTask<NativeRuntimeHealth> initialize;
  SharedTask<void> reload;
  std::shared_ptr<WorkerPolishProcessing> polish;
  std::vector<std::string> polishRequests;
  {
    std::lock_guard lock(mutex_);
    // A second attempt after a stuck one refuses and reports afresh.
    isShuttingDown_ = true;
    currentHealth_ = shuttingDownHealthLocked();
    initialize = initializeTask_;
    reload = backgroundPolishReloadTask_;
    polish = polishRuntime_;
    // Every request here was admitted before shutdown began: none is admitted since.
    polishRequests.assign(activePolishRequestIDs_.begin(), activePolishRequestIDs_.end());
  }
  // Outside the lock: stopping a task runs its stop callbacks on this thread, and the
  // engine's cancel is an engine call. Running transcriptions are not stopped; they
  // are short, and the drain waits for them.
  if (initialize.valid()) initialize.requestStop();
  if (reload.valid()) reload.requestStop();
  if (polish) {
    for (const std::string& requestId : polishRequests) polish->cancel(requestId);
  }
  // Handles of our own must not be the last ones to go while the drain waits.
  initialize = {};
  reload = {};

  if (!waitForNativeOperationsToDrain(stop)) {
    std::lock_guard lock(mutex_);
    currentHealth_ = shuttingDownHealthLocked();
    return NativeShutdownResponse{false, currentHealth_};
  }

  std::shared_ptr<WorkerWhisperTranscribing> whisper;
  {
    std::lock_guard lock(mutex_);
    initialize = std::move(initializeTask_);
    reload = std::move(backgroundPolishReloadTask_);
    polish = polishRuntime_;
    whisper = whisperRuntime_;
  }
  // Both tasks have finished their work (their operations drained); joining their
  // threads is brief.
  initialize = {};
  reload = {};

  if (polish) polish->unload();
  if (whisper) whisper->unload();

  std::shared_ptr<const NativeModelArtifactDescriptorSet> droppedSet;
  NativeRuntimeHealth health;
  {
    std::lock_guard lock(mutex_);
    if (configurableModelPaths_) {
      // The next initialize call brings its configuration and builds engines for it.
      polishRuntime_.reset();
      whisperRuntime_.reset();
      activeConfiguration_.reset();
      droppedSet = std::move(activeArtifactDescriptors_);
    }
    health = setHealthLocked(NativeRuntimeState::shutdown, false, false);
  }
  // Engines before the files they may read.
  polish.reset();
  whisper.reset();
  droppedSet.reset();
  return NativeShutdownResponse{true, health};
}

bool WorkerRuntime::waitForNativeOperationsToDrain(std::stop_token stop) {
  const Clock::Instant deadline = drainClock_.now() + shutdownDrainTimeout_;
  while (true) {
    {
      std::lock_guard lock(mutex_);
      // Emptiness first: an idle runtime drains even with a zero time-out.
      if (activeNativeOperationIDs_.empty()) return true;
    }
    const Clock::Instant now = drainClock_.now();
    if (now >= deadline) return false;
    // Polling rather than a signal keeps every operation's exit path a plain erase.
    // A stopped token means the runtime itself is going away: stop waiting then.
    if (!drainClock_.sleepUntil(stop, now + kDrainPollInterval)) return false;
  }
}

}  // namespace murmurel
