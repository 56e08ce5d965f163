// Budgets of the current operation (attempts and active work time) and the bounded
// wait for a cancelled phase to go quiet.

#include "local_model/lifecycle/local_model_lifecycle.h"
#include "local_model/lifecycle/local_model_lifecycle_phase.h"

namespace murmurel {

void LocalModelLifecycle::resumeOrBeginActiveWorkBudget(const Lock&) {
  Duration now = clock_->now();
  if (!activeWorkBudget_) {
    activeWorkBudget_ = LocalModelActiveWorkBudget::begin(deadlines_.operation, now);
  } else {
    activeWorkBudget_ = activeWorkBudget_->resumed(now);
  }
}

void LocalModelLifecycle::pauseActiveWorkBudget(const Lock&) {
  if (activeWorkBudget_) activeWorkBudget_ = activeWorkBudget_->paused(clock_->now());
}

bool LocalModelLifecycle::resumeOrBeginOperationAttempt(const Lock& lock) {
  resumeOrBeginActiveWorkBudget(lock);
  std::optional<LocalModelAttemptBudget> next = LocalModelAttemptBudget::takeAttempt(activeAttemptBudget_, retryPolicy_);
  if (!next) {
    stopInNeedsRelaunch(lock, LocalModelFailureComponent::operation, LocalModelFailureReason::retryBudgetExceeded);
    return false;
  }
  activeAttemptBudget_ = next;
  return true;
}

bool LocalModelLifecycle::cancelAndAwaitQuiescence(std::stop_token token, Lock& lock, const HandlePtr& operation) {
  LocalModelLifecycleUnlocked unlocked(lock);
  try {
    operation->cancel();
    // A phase that already stopped needs no race (and arms no deadline).
    std::stop_source alreadyStopped;
    alreadyStopped.request_stop();
    try {
      operation->waitForQuiescence(alreadyStopped.get_token());
      return true;
    } catch (const CancellationError&) {
    }
    withLocalModelDeadline(tasks_, std::move(token), clock_, deadlines_.quiescence, LocalModelDeadlineError::timedOut,
                           [operation](std::stop_token waitToken) { operation->waitForQuiescence(waitToken); });
    return true;
  } catch (...) {
    // Deadline passed, the waiting caller was cancelled, or the wait could not be set
    // up: in every case the phase is not known to be quiet.
    return false;
  }
}

LocalModelLifecycleFailure LocalModelLifecycle::operationDeadlineFailure(std::stop_token token, Lock& lock,
                                                                         const HandlePtr& operation,
                                                                         LocalModelOperationBoundary boundary) {
  if (currentGenerationFence_) currentGenerationFence_->invalidate();
  bool quiescent = cancelAndAwaitQuiescence(std::move(token), lock, operation);
  if (quiescent) finishActiveOperation(lock, operation);
  return localModelPhaseDeadlineFailure(LocalModelDeadlineError::operationExceeded, boundary, quiescent);
}

}  // namespace murmurel
