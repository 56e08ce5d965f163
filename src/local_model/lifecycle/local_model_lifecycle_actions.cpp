// The user's primary action and the dictation side's health reports: the two ways a
// decision reaches the engine outside a start.

#include "local_model/lifecycle/local_model_lifecycle.h"
#include "local_model/lifecycle/local_model_lifecycle_phase.h"

namespace murmurel {

LocalModelLifecycleSnapshot LocalModelLifecycle::perform(std::stop_token token,
                                                         const LocalModelLifecycleActionToken& action) {
  Lock lock(mutex_, std::defer_lock);
  try {
    lock.lock();
    return runPerform(std::move(token), lock, action);
  } catch (...) {
    // As in start: only the engine's own bookkeeping can throw this far.
    if (!lock.owns_lock()) lock.lock();
    return currentSnapshot_;
  }
}

LocalModelLifecycleSnapshot LocalModelLifecycle::runPerform(std::stop_token token, Lock& lock,
                                                            const LocalModelLifecycleActionToken& action) {
  // Even a refused action says the user wants a writable engine.
  startMode_ = LocalModelLifecycleStartMode::writable;
  if (action.epoch != epoch_) return currentSnapshot_;
  if (!currentSnapshot_.primaryAction || !(*currentSnapshot_.primaryAction == action)) return currentSnapshot_;
  // A retry is a new start; it counts its own attempt and needs no evidence.
  if (action.kind == LocalModelLifecycleActionKind::retry) {
    return runStart(std::move(token), lock, LocalModelLifecycleStartMode::writable);
  }
  if (!currentEvidence_) return currentSnapshot_;
  const LocalModelTrustEvidence originalEvidence = *currentEvidence_;
  // Quitting and reopening the application is the user's to do.
  if (action.kind == LocalModelLifecycleActionKind::relaunch) return currentSnapshot_;
  if (!resumeOrBeginOperationAttempt(lock)) return currentSnapshot_;

  beginAction(lock, action);
  const LocalModelLifecycleSnapshot supersededSnapshot = currentSnapshot_;
  const std::optional<LocalModelLifecycleGeneration> generation = currentGeneration_;
  if (!drainAdmittedDictation(token, lock)) return currentSnapshot_;
  // The drain let other calls in. A start that began meanwhile superseded this action:
  // its phases own the slot and the snapshot now, and no model file may change for an
  // action that is over.
  if (!isCurrent(lock, action)) {
    if (!generation) return currentSnapshot_;
    return settledResult(lock, *generation, supersededSnapshot, currentSnapshot_);
  }
  return executeCandidateTransaction(std::move(token), lock, action, originalEvidence, supersededSnapshot);
}

void LocalModelLifecycle::beginAction(const Lock&, const LocalModelLifecycleActionToken& action) {
  activeAction_ = action;
  currentSnapshot_ = LocalModelLifecycleSnapshot{LocalModelLifecycleState::repairing, LocalModelCapabilities{},
                                                 std::nullopt, epoch_, std::nullopt};
}

LocalModelLifecycleSnapshot LocalModelLifecycle::reportRuntimeHealth(LocalModelObservedRuntimeHealth health) {
  Lock lock(mutex_);
  // Only about the activation that still stands: this generation's proof, catalog and
  // build, over a complete verified set.
  if (!currentActivationStands(lock)) return currentSnapshot_;
  if (currentSnapshot_.state != LocalModelLifecycleState::ready &&
      currentSnapshot_.state != LocalModelLifecycleState::degraded) {
    return currentSnapshot_;
  }
  const LocalModelLifecycleFailure loadFailed{LocalModelFailureComponent::runtimeActivation,
                                              LocalModelFailureDisposition::retryable,
                                              LocalModelFailureReason::runtimeLoadFailed,
                                              std::nullopt,
                                              std::nullopt,
                                              std::nullopt};
  LocalModelLifecycleState state = LocalModelLifecycleState::ready;
  switch (health) {
    case LocalModelObservedRuntimeHealth::healthy:
      currentSnapshot_ = LocalModelLifecycleSnapshot{state, LocalModelCapabilities::forState(state), std::nullopt,
                                                     epoch_, std::nullopt};
      return currentSnapshot_;
    case LocalModelObservedRuntimeHealth::polishUnavailable:
      state = LocalModelLifecycleState::degraded;
      break;
    case LocalModelObservedRuntimeHealth::speechUnavailable:
      state = LocalModelLifecycleState::needsRepair;
      break;
  }
  // A value outside the enumeration reports nothing.
  if (state == LocalModelLifecycleState::ready) return currentSnapshot_;
  currentSnapshot_ = LocalModelLifecycleSnapshot{state, LocalModelCapabilities::forState(state),
                                                 makeToken(lock, LocalModelLifecycleActionKind::repair), epoch_,
                                                 loadFailed};
  return currentSnapshot_;
}

}  // namespace murmurel
