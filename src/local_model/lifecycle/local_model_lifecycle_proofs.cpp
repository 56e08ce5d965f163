// The durable side of a generation: the stored generation is advanced before a
// writable start inspects anything, and an activation proof is committed only under
// the generation advanced last.

#include "local_model/lifecycle/local_model_lifecycle.h"
#include "local_model/lifecycle/local_model_lifecycle_phase.h"

namespace murmurel {

namespace {

// Used when the store answers false instead of throwing, both for a generation advance and for a
// proof commit; the store is then blocked on a durable write.
LocalModelLifecycleFailure durableWriteRefused() {
  return {LocalModelFailureComponent::proofPersistence, LocalModelFailureDisposition::blocked,
          LocalModelFailureReason::durableWriteFailed, std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace

// Returns true only when the fence still belongs to this generation, no other operation is active,
// the store's advance returned true, and the generation is still current afterwards. Every false
// return either publishes a failure or leaves the snapshot to the newer start.
bool LocalModelLifecycle::advanceProofGeneration(std::stop_token token, Lock& lock,
                                                 const LocalModelLifecycleGeneration& generation) {
  // A missing fence or a fence of another generation means a newer start owns the lifecycle, so
  // this call returns without publishing anything.
  if (!currentGenerationFence_ || !(currentGenerationFence_->generation() == generation)) return false;
  const FencePtr fence = currentGenerationFence_;
  // The handle is bound to the current fence, so the store work is tied to this generation.
  HandlePtr handle = LocalModelOperationHandle::make(tasks_.pool(), fence);
  // The new handle never ran, so it is marked quiescent before the lifecycle stops in
  // needsRelaunch because another operation is still active.
  if (activeOperation_) {
    handle->markQuiescent();
    stopInNeedsRelaunch(lock, LocalModelFailureComponent::proofPersistence,
                        LocalModelFailureReason::operationNotQuiescent);
    return false;
  }
  activeOperation_ = LocalModelActiveOperation{LocalModelOperationBoundary::proofPersistence, handle};
  LocalModelProofGenerationAdvanceRequest request{generation, fence, handle};

  bool advanced = false;
  std::exception_ptr error;
  // The exception is captured so that its handling, which may cancel and wait for quiescence, runs
  // outside the catch block.
  try {
    advanced = withActiveWorkDeadline(token, lock, deadlines_.generationAdvance, handle,
                                      [store = activationProofStore_, request](std::stop_token phaseToken) {
                                        return store->advance(phaseToken, request);
                                      });
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    handleGenerationAdvanceFailure(std::move(token), lock, error, request);
    return false;
  }
  // The operation slot is cleared before the generation check, so it is freed even when a newer
  // start has taken over.
  handle->markQuiescent();
  finishActiveOperation(lock, handle);
  // A newer start took over while the store worked: it owns the snapshot.
  if (!isCurrentGeneration(lock, generation)) return false;
  if (advanced) return true;
  publishFailure(lock, durableWriteRefused());
  return false;
}

void LocalModelLifecycle::handleGenerationAdvanceFailure(std::stop_token token, Lock& lock,
                                                         const std::exception_ptr& error,
                                                         const LocalModelProofGenerationAdvanceRequest& request) {
  // Deadline errors and cancellations stop the phase, and the operation is finished only after it
  // is awaited; any other error means the store returned, so the operation is finished at once.
  std::optional<LocalModelDeadlineError> deadlineError = localModelDeadlineErrorOf(error);
  const bool stopsThePhase = deadlineError || isCancellation(error);
  if (!stopsThePhase) {
    request.operation->markQuiescent();
    finishActiveOperation(lock, request.operation);
  }
  if (!isCurrentGeneration(lock, request.generation)) return;

  LocalModelLifecycleFailure failure = [&] {
    // Running past the overall operation deadline has its own failure path.
    if (deadlineError == LocalModelDeadlineError::operationExceeded) {
      return operationDeadlineFailure(token, lock, request.operation, LocalModelOperationBoundary::proofPersistence);
    }
    if (stopsThePhase) {
      // The fence is invalidated before the cancelled work is awaited, and the operation is
      // finished only if it quiesced.
      request.generationFence->invalidate();
      bool quiescent = cancelAndAwaitQuiescence(token, lock, request.operation);
      if (quiescent) finishActiveOperation(lock, request.operation);
      LocalModelFailureReason reason = LocalModelFailureReason::operationCancelled;
      // The reason is chosen as follows: a cancellation gives operationCancelled, a phase deadline
      // that quiesced gives operationTimedOut, and one that did not quiesce gives
      // operationNotQuiescent; all three need a relaunch.
      if (deadlineError) {
        reason =
            quiescent ? LocalModelFailureReason::operationTimedOut : LocalModelFailureReason::operationNotQuiescent;
      }
      return LocalModelLifecycleFailure{LocalModelFailureComponent::proofPersistence,
                                        LocalModelFailureDisposition::needsRelaunch,
                                        reason,
                                        std::nullopt,
                                        std::nullopt,
                                        std::nullopt};
    }
    // Errors that did not stop the phase are mapped to a failure by lifecycleFailure, with the
    // proof-persistence component.
    return lifecycleFailure(error, LocalModelFailureComponent::proofPersistence);
  }();
  // The waits above let a newer start in; its snapshot is not this failure's to replace.
  if (!isCurrentGeneration(lock, request.generation)) return;
  publishFailure(lock, failure);
}

bool LocalModelLifecycle::commitActivationProof(std::stop_token token, Lock& lock,
                                                const LocalModelActivationProof& proof,
                                                const LocalModelTrustEvidence& evidence,
                                                const LocalModelLifecycleGeneration& generation,
                                                const FencePtr& generationFence, const HandlePtr& operation) {
  // The recorded evidence is a copy that names the proof being committed, so the stored record and
  // its evidence agree.
  LocalModelTrustEvidence recorded = evidence;
  recorded.activationProof = proof;
  LocalModelProofCommitRequest request{LocalModelActivationRecord{proof, std::move(recorded)}, generation,
                                       generationFence, operation};
  // Bounded by the proofCommit deadline; exceptions are not caught here and pass to the caller.
  return withActiveWorkDeadline(std::move(token), lock, deadlines_.proofCommit, operation,
                                [store = activationProofStore_, request](std::stop_token phaseToken) {
                                  return store->compareAndCommit(phaseToken, request);
                                });
}

// Snapshots are returned unchanged when the context is stale. A refused commit blocks on a durable
// write. A successful commit adopts the evidence without its recovery intent, drops the action and
// the budgets, and ends in ready or in degraded.
LocalModelLifecycleSnapshot LocalModelLifecycle::finishProofCommit(const Lock& lock, bool committed,
                                                                    const LocalModelActivationProof& proof,
                                                                    const LocalModelTrustEvidence& evidence,
                                                                    bool polishAvailable,
                                                                    const LocalModelActivationContext& context) {
  if (!isCurrent(lock, context)) return currentSnapshot_;
  if (!committed) {
    publishFailure(lock, durableWriteRefused());
    return currentSnapshot_;
  }
  LocalModelTrustEvidence activated = evidence;
  activated.activationProof = proof;
  activated.recoveryIntent.reset();
  currentEvidence_ = std::move(activated);
  activeAction_.reset();
  activeWorkBudget_.reset();
  activeAttemptBudget_.reset();
  // The context's epoch stamps both the snapshot and its repair token.
  const std::uint64_t epoch = localModelContextEpoch(context);
  if (polishAvailable) {
    currentSnapshot_ = LocalModelLifecycleSnapshot{LocalModelLifecycleState::ready,
                                                   LocalModelCapabilities::forState(LocalModelLifecycleState::ready),
                                                   std::nullopt, epoch, std::nullopt};
  } else {
    // Without text polish, the models are degraded, with a retryable runtime-load failure and a
    // repair action offered.
    currentSnapshot_ = LocalModelLifecycleSnapshot{
        LocalModelLifecycleState::degraded, LocalModelCapabilities::forState(LocalModelLifecycleState::degraded),
        LocalModelLifecycleActionToken::make(LocalModelLifecycleActionKind::repair, epoch), epoch,
        LocalModelLifecycleFailure{LocalModelFailureComponent::runtimeActivation,
                                   LocalModelFailureDisposition::retryable, LocalModelFailureReason::runtimeLoadFailed,
                                   std::nullopt, std::nullopt, std::nullopt}};
  }
  return currentSnapshot_;
}

LocalModelLifecycleSnapshot LocalModelLifecycle::handleProofCommitFailure(std::stop_token token, Lock& lock,
                                                                           const std::exception_ptr& error,
                                                                           const LocalModelActivationContext& context,
                                                                           const HandlePtr& operation) {
  // Delegates to the shared phase-failure handling, passing the proof-persistence boundary and
  // operationNotQuiescent as the reason paired with it.
  return handlePhaseFailure(std::move(token), lock, error, context, operation,
                            {LocalModelOperationBoundary::proofPersistence,
                             LocalModelFailureReason::operationNotQuiescent});
}

}  // namespace murmurel
