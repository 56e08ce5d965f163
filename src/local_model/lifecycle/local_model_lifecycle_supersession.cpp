// What a new start does with the phase and the candidate an earlier generation left
// behind, and how a staged candidate is given back to the candidate manager.

#include "local_model/lifecycle/local_model_lifecycle.h"
#include "local_model/lifecycle/local_model_lifecycle_phase.h"

namespace murmurel {

// Shared tail of every failing supersession path: it stops the lifecycle in needsRelaunch with the
// given component and reason. It returns false so callers can return its result directly.
bool LocalModelLifecycle::finishSupersessionQuiescenceFailure(const Lock& lock, LocalModelFailureComponent component,
                                                              LocalModelFailureReason reason) {
  stopInNeedsRelaunch(lock, component, reason);
  return false;
}

// Clears what an earlier generation left behind before a new one starts. It returns true when
// there is nothing to clear, or when the operation quiesced and the candidate was given back.
// Every false return leaves the state needsRelaunch.
bool LocalModelLifecycle::quiesceActiveOperationForSupersession(std::stop_token token, Lock& lock) {
  // A copy, so the slot can be compared after the wait: quiescing may let a different operation
  // take it.
  const std::optional<LocalModelActiveOperation> operation = activeOperation_;
  // Nothing to supersede: the fence and the generation stay as they are.
  if (!operation && !activeCandidate_) return true;

  std::optional<LocalModelCandidateCleanupAuthority> authority;
  if (activeCandidate_) {
    // The authority is taken while the superseded generation, fence and budget are still in place.
    // When it cannot be made, for instance for an older generation's candidate or with no budget,
    // the start stops before anything waits.
    authority = LocalModelCandidateCleanupAuthority::make(*activeCandidate_, currentGeneration_,
                                                          currentGenerationFence_, activeWorkBudget_);
    if (!authority) {
      return finishSupersessionQuiescenceFailure(lock, LocalModelFailureComponent::acquisition,
                                                 LocalModelFailureReason::operationNotQuiescent);
    }
  }

  // Before any wait: the earlier generation's work finds its fence invalid from now on.
  if (currentGenerationFence_) currentGenerationFence_->invalidate();
  // abandonSupersededCandidate refuses while any generation is current, so clearing it here is
  // what allows the cleanup.
  currentGeneration_.reset();
  activeAction_.reset();

  // The operation is quiesced first: registerCandidateAbandonOperation needs an empty slot for the
  // abandon's own handle.
  if (operation && !quiesceSupersededOperation(token, lock, *operation)) return false;
  if (authority) {
    bool abandoned = abandonSupersededCandidate(std::move(token), lock, *authority);
    // A failed abandon may already have published needsRelaunch through the mutation-failure path;
    // otherwise this stops the start here, so every false return ends in needsRelaunch.
    if (!abandoned && currentSnapshot_.state != LocalModelLifecycleState::needsRelaunch) {
      stopInNeedsRelaunch(lock, LocalModelFailureComponent::acquisition,
                          LocalModelFailureReason::operationNotQuiescent);
    }
    return abandoned;
  }
  return true;
}

bool LocalModelLifecycle::quiesceSupersededOperation(std::stop_token token, Lock& lock,
                                                     const LocalModelActiveOperation& operation) {
  // Cancels the superseded handle and waits for it; the result is checked only after the slot is
  // re-examined.
  bool quiescent = cancelAndAwaitQuiescence(std::move(token), lock, operation.handle);
  // Another operation took the slot while this one waited: the supersession fails whether or not
  // the old handle stopped.
  if (activeOperation_ && !(*activeOperation_ == operation)) {
    return finishSupersessionQuiescenceFailure(lock, LocalModelFailureComponent::operation,
                                               LocalModelFailureReason::operationNotQuiescent);
  }
  if (quiescent) {
    // Only a quiescent operation frees the slot; a hung one keeps it, so nothing can start beside
    // it.
    activeOperation_.reset();
    return true;
  }
  // A hung runtime activation is reported as workerNotQuiescent; any other boundary is reported as
  // operationNotQuiescent. The component follows the boundary.
  LocalModelFailureReason reason = operation.boundary == LocalModelOperationBoundary::runtimeActivation
                                       ? LocalModelFailureReason::workerNotQuiescent
                                       : LocalModelFailureReason::operationNotQuiescent;
  return finishSupersessionQuiescenceFailure(lock, toFailureComponent(operation.boundary), reason);
}

// Rechecks the authority against the state after the waits: no generation may have begun, the
// fence must still be the superseded one, and the candidate must be unchanged.
bool LocalModelLifecycle::abandonSupersededCandidate(std::stop_token token, Lock& lock,
                                                     const LocalModelCandidateCleanupAuthority& authority) {
  if (currentGeneration_) return false;
  if (currentGenerationFence_ != authority.supersededFence()) return false;
  if (!activeCandidate_ || !(*activeCandidate_ == authority.candidate())) return false;
  // When the engine holds no budget, the authority's saved budget stands in. Without either
  // budget, or with an invalid cleanup fence, nothing is given back.
  if (!activeWorkBudget_) activeWorkBudget_ = authority.budget();
  if (!authority.cleanupFence()->isValid() || !activeWorkBudget_) return false;

  resumeOrBeginActiveWorkBudget(lock);
  // The handle is made under the authority's cleanup fence, not the invalidated one, so the
  // manager is called under a valid fence.
  HandlePtr handle = LocalModelOperationHandle::make(tasks_.pool(), authority.cleanupFence());
  if (!registerCandidateAbandonOperation(lock, handle)) return false;
  LocalModelCandidateAbandonRequest request{authority.candidate(), authority.supersededGeneration(),
                                            authority.cleanupFence(), handle};
  // No generation is expected afterwards: the superseded one was reset and the new one has not
  // begun.
  return executeCandidateAbandon(std::move(token), lock, request, authority.candidate(), std::nullopt);
}

// Gives back a candidate of the current generation under the current fence. It returns false
// without calling the manager when the generations differ, no fence exists, the fence is invalid,
// or no budget is held or supplied.
bool LocalModelLifecycle::abandonCandidateIfSafe(std::stop_token token, Lock& lock,
                                                 const LocalModelPreparedCandidate& candidate,
                                                 const std::optional<LocalModelActiveWorkBudget>& fallbackBudget) {
  if (!currentGeneration_ || !(*currentGeneration_ == candidate.generation)) return false;
  if (!currentGenerationFence_) return false;
  // The fallback budget is used only when the engine holds none, for example one a phase saved
  // before it ended.
  if (!activeWorkBudget_) activeWorkBudget_ = fallbackBudget;
  if (!currentGenerationFence_->isValid() || !activeWorkBudget_) return false;

  resumeOrBeginActiveWorkBudget(lock);
  HandlePtr handle = LocalModelOperationHandle::make(tasks_.pool(), currentGenerationFence_);
  if (!registerCandidateAbandonOperation(lock, handle)) return false;
  LocalModelCandidateAbandonRequest request{candidate, *currentGeneration_, currentGenerationFence_, handle};
  // A copy: the abandon waits, and the generation it expects afterwards is this one.
  const std::optional<LocalModelLifecycleGeneration> expected = currentGeneration_;
  return executeCandidateAbandon(std::move(token), lock, request, candidate, expected);
}

// The abandon claims the acquisition slot. When the slot is taken, the new handle is marked
// quiescent so that it never looks like running work, and the lifecycle stops.
bool LocalModelLifecycle::registerCandidateAbandonOperation(const Lock& lock, const HandlePtr& handle) {
  if (!activeOperation_) {
    activeOperation_ = LocalModelActiveOperation{LocalModelOperationBoundary::acquisition, handle};
    return true;
  }
  handle->markQuiescent();
  stopInNeedsRelaunch(lock, LocalModelFailureComponent::acquisition, LocalModelFailureReason::operationNotQuiescent);
  return false;
}

bool LocalModelLifecycle::executeCandidateAbandon(
    std::stop_token token, Lock& lock, const LocalModelCandidateAbandonRequest& request,
    const LocalModelPreparedCandidate& candidate,
    const std::optional<LocalModelLifecycleGeneration>& expectedCurrentGeneration) {
  std::exception_ptr error;
  try {
    // The manager's abandon runs under the acquisition deadline, tied to the request's handle. The
    // exception is captured and handled outside the catch.
    withActiveWorkDeadline(token, lock, deadlines_.acquisition, request.operation,
                           [manager = candidateManager_, request](std::stop_token phaseToken) {
                             manager->abandon(phaseToken, request);
                           });
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // On a failure, the request's fence and handle go to the shared mutation-failure path, and the
    // active candidate is kept.
    handleCandidateMutationFailure(std::move(token), lock, error, request.generationFence, request.operation);
    return false;
  }
  // The handle is marked quiescent before it is finished, because finishing frees the slot but
  // does not mark the handle.
  request.operation->markQuiescent();
  finishActiveOperation(lock, request.operation);
  // A newer generation began while the abandon waited: the result belongs to that generation, so
  // the candidate is left in place.
  if (currentGeneration_ != expectedCurrentGeneration) return false;
  // The candidate is cleared only if it is still the one that was given back.
  if (activeCandidate_ && *activeCandidate_ == candidate) activeCandidate_.reset();
  // With no failure shown, the budget keeps running. A retryable failure pauses it, and any other
  // disposition drops it.
  if (const auto& failure = currentSnapshot_.failure) {
    if (failure->disposition == LocalModelFailureDisposition::retryable) {
      pauseActiveWorkBudget(lock);
    } else {
      // The operation ended; only its attempts still count.
      activeWorkBudget_.reset();
    }
  }
  return true;
}

void LocalModelLifecycle::handleCandidatePreparationFailure(std::stop_token token, Lock& lock,
                                                            const std::exception_ptr& error,
                                                            const LocalModelCandidatePreparationRequest& request) {
  // After a deadline or a cancellation, the preparation may still be running, so it goes to the
  // mutation-failure path and no cleanup is attempted.
  if (localModelDeadlineErrorOf(error) || isCancellation(error)) {
    handleCandidateMutationFailure(std::move(token), lock, error, request.generationFence, request.operation);
    return;
  }
  // Any other error means the preparation returned: its handle is quiescent, and freeing the slot
  // lets the abandon claim it.
  request.operation->markQuiescent();
  finishActiveOperation(lock, request.operation);
  // A stale action publishes nothing and cleans up nothing.
  if (!isCurrent(lock, request.action)) return;
  // Copied before the abandon, which may pause or drop the engine's budget.
  const std::optional<LocalModelActiveWorkBudget> budget = activeWorkBudget_;
  // The candidate must be given back before the selected set is re-inspected; if it cannot be,
  // recovery stops here.
  if (!abandonCandidateIfSafe(token, lock, request.candidate, budget)) return;
  recoverAfterCandidatePreparationFailure(std::move(token), lock, error, request.action, request.currentEvidence);
}

void LocalModelLifecycle::recoverAfterCandidatePreparationFailure(std::stop_token token, Lock& lock,
                                                                  const std::exception_ptr& preparationError,
                                                                  const LocalModelLifecycleActionToken& action,
                                                                  const LocalModelTrustEvidence& originalEvidence) {
  std::optional<LocalModelTrustEvidence> evidence;
  std::exception_ptr inspectionError;
  try {
    evidence = inspectTrustEvidence(std::move(token), lock, LocalModelTrustSubject::selected());
  } catch (...) {
    inspectionError = std::current_exception();
  }
  // Currency is rechecked because the inspection can wait while a newer start supersedes this one.
  if (!isCurrent(lock, action)) return;
  if (inspectionError) {
    // The selected set could not be judged: the user retries with a new start.
    publishFailure(lock, lifecycleFailure(inspectionError, LocalModelFailureComponent::trustInspection),
                   LocalModelLifecycleState::blocked, LocalModelLifecycleActionKind::retry);
    return;
  }
  // Same catalog: the fresh evidence is kept, and the original preparation failure is published,
  // for example retryable networkUnavailable, which shows as needsRepair with resume.
  if (evidence->catalogFingerprint == originalEvidence.catalogFingerprint) {
    currentEvidence_ = std::move(evidence);
    publishFailure(lock, lifecycleFailure(preparationError, LocalModelFailureComponent::acquisition));
    return;
  }
  // The catalog changed under the action: the action and both budgets are dropped, and only a
  // relaunch is offered.
  activeAction_.reset();
  activeWorkBudget_.reset();
  activeAttemptBudget_.reset();
  publishWithoutCapabilities(lock, LocalModelLifecycleState::needsRelaunch, LocalModelLifecycleActionKind::relaunch,
                             LocalModelLifecycleFailure{LocalModelFailureComponent::trustInspection,
                                                        LocalModelFailureDisposition::needsRelaunch,
                                                        LocalModelFailureReason::catalogChanged, std::nullopt,
                                                        std::nullopt, std::nullopt});
}

}  // namespace murmurel
