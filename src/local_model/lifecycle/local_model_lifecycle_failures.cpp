// What the engine publishes when a phase of a collaborator fails.

#include "local_model/lifecycle/local_model_lifecycle.h"
#include "local_model/lifecycle/local_model_lifecycle_phase.h"

namespace murmurel {

namespace {

LocalModelLifecycleFailure needsRelaunchFailure(LocalModelFailureComponent component,
                                                LocalModelFailureReason reason) {
  return {component, LocalModelFailureDisposition::needsRelaunch, reason, std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace

LocalModelLifecycleSnapshot LocalModelLifecycle::handlePhaseFailure(std::stop_token token, Lock& lock,
                                                                     const std::exception_ptr& error,
                                                                     const LocalModelActivationContext& context,
                                                                     const HandlePtr& operation,
                                                                     const PhaseFailureValues& values) {
  const LocalModelFailureComponent component = toFailureComponent(values.boundary);
  if (!isCurrent(lock, context)) {
    // The failure belongs to a start or an action that is over: free the slot if the
    // phase stops, and leave the snapshot and the fence to whoever is current now.
    if (cancelAndAwaitQuiescence(token, lock, operation)) finishActiveOperation(lock, operation);
    return currentSnapshot_;
  }

  std::optional<LocalModelDeadlineError> deadlineError = localModelDeadlineErrorOf(error);
  LocalModelLifecycleFailure failure = [&] {
    if (deadlineError == LocalModelDeadlineError::operationExceeded) {
      return operationDeadlineFailure(token, lock, operation, values.boundary);
    }
    if (deadlineError == LocalModelDeadlineError::timedOut || isCancellation(error)) {
      // Invalidated before the wait: from now on the phase can obtain no commit permit,
      // whatever the worker or the store still does.
      if (currentGenerationFence_) currentGenerationFence_->invalidate();
      bool quiescent = cancelAndAwaitQuiescence(token, lock, operation);
      if (quiescent) finishActiveOperation(lock, operation);
      LocalModelFailureReason reason = LocalModelFailureReason::operationCancelled;
      if (deadlineError) reason = quiescent ? LocalModelFailureReason::operationTimedOut : values.notQuiescentReason;
      return needsRelaunchFailure(component, reason);
    }
    operation->markQuiescent();
    finishActiveOperation(lock, operation);
    return lifecycleFailure(error, component);
  }();
  // The quiescence waits above let other calls in: a start that began meanwhile owns
  // the snapshot now, and this failure must not overwrite it.
  if (!isCurrent(lock, context)) return currentSnapshot_;
  publishFailure(lock, failure);
  return currentSnapshot_;
}

LocalModelLifecycleSnapshot LocalModelLifecycle::handleActivationFailure(std::stop_token token, Lock& lock,
                                                                          const std::exception_ptr& error,
                                                                          const LocalModelActivationContext& context,
                                                                          const HandlePtr& operation) {
  return handlePhaseFailure(std::move(token), lock, error, context, operation,
                            {LocalModelOperationBoundary::runtimeActivation,
                             LocalModelFailureReason::workerNotQuiescent});
}

void LocalModelLifecycle::handleCandidateMutationFailure(std::stop_token token, Lock& lock,
                                                         const std::exception_ptr& error,
                                                         const FencePtr& generationFence, const HandlePtr& operation) {
  std::optional<LocalModelDeadlineError> deadlineError = localModelDeadlineErrorOf(error);
  LocalModelLifecycleFailure failure = [&] {
    if (deadlineError == LocalModelDeadlineError::operationExceeded) {
      return operationDeadlineFailure(token, lock, operation, LocalModelOperationBoundary::acquisition);
    }
    if (deadlineError == LocalModelDeadlineError::timedOut || isCancellation(error)) {
      if (generationFence) generationFence->invalidate();
      bool quiescent = cancelAndAwaitQuiescence(token, lock, operation);
      if (quiescent) finishActiveOperation(lock, operation);
      LocalModelFailureReason reason = LocalModelFailureReason::operationCancelled;
      if (deadlineError) {
        reason =
            quiescent ? LocalModelFailureReason::operationTimedOut : LocalModelFailureReason::operationNotQuiescent;
      }
      return needsRelaunchFailure(LocalModelFailureComponent::acquisition, reason);
    }
    operation->markQuiescent();
    finishActiveOperation(lock, operation);
    LocalModelLifecycleFailure classified = lifecycleFailure(error, LocalModelFailureComponent::acquisition);
    return needsRelaunchFailure(classified.component, classified.reason);
  }();
  // A failed change of the candidate set leaves the store in a state only a fresh
  // engine may judge: the outcome is a relaunch whatever generation is current now.
  stopInNeedsRelaunch(lock, failure.component, failure.reason);
}

}  // namespace murmurel
