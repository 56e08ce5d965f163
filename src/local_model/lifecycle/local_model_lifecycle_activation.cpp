// Trust inspection of a model set and its activation in the worker, each as the one
// phase in the engine's operation slot.

#include "local_model/lifecycle/local_model_lifecycle.h"
#include "local_model/lifecycle/local_model_lifecycle_phase.h"

namespace murmurel {

namespace {

[[noreturn]] void throwOperationError(LocalModelOperationError error) { throw LocalModelOperationException(error); }

}  // namespace

// Runs a trust inspection as the single occupant of the operation slot. Without a current
// generation and fence it throws a blocked error. If the slot is already held it throws
// needsRelaunch. Otherwise the inspector runs under the inspection deadline, and on success the
// slot is released and the evidence returned.
LocalModelTrustEvidence LocalModelLifecycle::inspectTrustEvidence(std::stop_token token, Lock& lock,
                                                                  const LocalModelTrustSubject& subject) {
  if (!currentGeneration_ || !currentGenerationFence_) {
    throwOperationError(LocalModelOperationError::blocked(LocalModelFailureReason::unexpectedAdapterFailure));
  }
  const LocalModelLifecycleGeneration generation = *currentGeneration_;
  const FencePtr fence = currentGenerationFence_;
  // The handle is built before the slot check, so even a refused attempt has a handle that can be
  // marked quiescent and dropped.
  HandlePtr handle = LocalModelOperationHandle::make(tasks_.pool(), fence);
  // A slot still held by another operation means that earlier work never settled, so the only
  // outcome offered is a relaunch.
  if (activeOperation_) {
    handle->markQuiescent();
    throwOperationError(LocalModelOperationError::needsRelaunch(LocalModelFailureReason::operationNotQuiescent));
  }
  activeOperation_ = LocalModelActiveOperation{LocalModelOperationBoundary::trustInspection, handle};
  LocalModelTrustInspectionRequest request{subject, generation, fence, handle};

  // The exception is captured here and classified below, outside the catch block.
  std::exception_ptr error;
  try {
    LocalModelTrustEvidence evidence = withActiveWorkDeadline(
        token, lock, deadlines_.inspection, handle,
        [inspector = trustInspector_, request](std::stop_token phaseToken) {
          return inspector->inspect(phaseToken, request);
        });
    handle->markQuiescent();
    finishActiveOperation(lock, handle);
    return evidence;
  } catch (...) {
    error = std::current_exception();
  }

  std::optional<LocalModelDeadlineError> deadlineError = localModelDeadlineErrorOf(error);
  // Exceeding the overall operation budget is reported as a lifecycle failure built by
  // operationDeadlineFailure, not as an operation error.
  if (deadlineError == LocalModelDeadlineError::operationExceeded) {
    throw LocalModelLifecycleFailureException(
        operationDeadlineFailure(token, lock, handle, LocalModelOperationBoundary::trustInspection));
  }
  // A timeout or cancellation invalidates the generation fence, then waits for the worker to go
  // quiet. The slot is freed only if it did.
  if (deadlineError == LocalModelDeadlineError::timedOut || isCancellation(error)) {
    fence->invalidate();
    bool quiescent = cancelAndAwaitQuiescence(token, lock, handle);
    if (quiescent) finishActiveOperation(lock, handle);
    LocalModelFailureReason reason = LocalModelFailureReason::operationCancelled;
    // Plain cancellation stays operationCancelled. A timeout becomes operationTimedOut if the
    // worker quiesced, or operationNotQuiescent if it did not. Every case demands a relaunch.
    if (deadlineError) {
      reason = quiescent ? LocalModelFailureReason::operationTimedOut : LocalModelFailureReason::operationNotQuiescent;
    }
    throwOperationError(LocalModelOperationError::needsRelaunch(reason));
  }
  // For any other error the worker is treated as finished, the slot is freed, and the original
  // exception propagates unchanged.
  handle->markQuiescent();
  finishActiveOperation(lock, handle);
  std::rethrow_exception(error);
}

// Returns nullopt without touching the snapshot when there is no generation or fence, or when the
// context's epoch differs from the current generation's. A busy slot instead publishes
// needsRelaunch with workerNotQuiescent.
std::optional<LocalModelRuntimeValidation> LocalModelLifecycle::activateVerifiedEvidenceRuntime(
    std::stop_token token, Lock& lock, const LocalModelTrustEvidence& evidence, const LocalModelTrustSubject& subject,
    const LocalModelActivationContext& context) {
  if (!currentGeneration_ || !currentGenerationFence_) return std::nullopt;
  if (localModelContextEpoch(context) != currentGeneration_->epoch) return std::nullopt;
  const LocalModelLifecycleGeneration generation = *currentGeneration_;
  const FencePtr fence = currentGenerationFence_;
  HandlePtr handle = LocalModelOperationHandle::make(tasks_.pool(), fence);
  if (activeOperation_) {
    handle->markQuiescent();
    stopInNeedsRelaunch(lock, LocalModelFailureComponent::runtimeActivation,
                        LocalModelFailureReason::workerNotQuiescent);
    return std::nullopt;
  }
  activeOperation_ = LocalModelActiveOperation{LocalModelOperationBoundary::runtimeActivation, handle};
  // The request carries a copy of the engine's runtime handshake for the worker.
  LocalModelRuntimeActivationRequest request{subject, evidence, generation, fence, handle, runtimeHandshake_};

  std::exception_ptr error;
  try {
    LocalModelRuntimeActivation activation = withActiveWorkDeadline(
        token, lock, deadlines_.activation, handle,
        [runtime = runtime_, request](std::stop_token phaseToken) { return runtime->activate(phaseToken, request); });
    handle->markQuiescent();
    finishActiveOperation(lock, handle);
    // Validation happens only after the slot is released, still under the lock.
    return validateRuntimeActivation(lock, activation, request, context);
  } catch (...) {
    error = std::current_exception();
  }
  // handleActivationFailure decides what is published for a failed or timed-out activation. This
  // method then just reports no validation.
  handleActivationFailure(std::move(token), lock, error, context, handle);
  return std::nullopt;
}

std::optional<LocalModelRuntimeValidation> LocalModelLifecycle::validateRuntimeActivation(
    const Lock& lock, const LocalModelRuntimeActivation& activation, const LocalModelRuntimeActivationRequest& request,
    const LocalModelActivationContext& context) {
  // A context superseded meanwhile yields nullopt and publishes nothing, leaving the newer phase's
  // snapshot alone.
  if (!isCurrent(lock, context)) return std::nullopt;
  const LocalModelRuntimeValidation& validation = activation.validation;
  // Checked against the engine's own handshake, not the request's copy of it.
  const bool accepted = request.evidence.verifiedArtifactSet && validation.subject == request.subject &&
                        validation.verifiedArtifactSet == *request.evidence.verifiedArtifactSet &&
                        validation.proof.catalogFingerprint == request.evidence.catalogFingerprint &&
                        validation.proof.generation == request.generation &&
                        validation.proof.runtimeHandshake == runtimeHandshake_;
  // All six conditions must hold. For example, a result whose proof names an older generation is
  // rejected, even if subject, set, catalog and handshake all match.
  if (accepted) return validation;
  publishProofMismatch(lock);
  return std::nullopt;
}

// Clears the action in flight, pauses the work budget, and publishes needsRepair with no
// capabilities, a repair action and a retryable trustVerificationFailed failure.
void LocalModelLifecycle::publishProofMismatch(const Lock& lock) {
  activeAction_.reset();
  pauseActiveWorkBudget(lock);
  publishWithoutCapabilities(lock, LocalModelLifecycleState::needsRepair, LocalModelLifecycleActionKind::repair,
                             LocalModelLifecycleFailure{LocalModelFailureComponent::runtimeActivation,
                                                        LocalModelFailureDisposition::retryable,
                                                        LocalModelFailureReason::trustVerificationFailed,
                                                        std::nullopt, std::nullopt, std::nullopt});
}

// The proof is checked before the generation, so a mismatched proof is published as needsRepair
// even for a stale context.
LocalModelLifecycleSnapshot LocalModelLifecycle::validateAndPersist(std::stop_token token, Lock& lock,
                                                                     const LocalModelActivationProof& proof,
                                                                     const LocalModelTrustEvidence& evidence,
                                                                     bool polishAvailable,
                                                                     const LocalModelActivationContext& context) {
  // A proof of another catalog, generation or build is never committed.
  if (!proofMatches(lock, proof, evidence)) {
    publishProofMismatch(lock);
    return currentSnapshot_;
  }
  // A stale context returns the snapshot unchanged and persists nothing.
  if (!currentGeneration_ || !currentGenerationFence_ || localModelContextEpoch(context) != currentGeneration_->epoch) {
    return currentSnapshot_;
  }
  const LocalModelLifecycleGeneration generation = *currentGeneration_;
  const FencePtr fence = currentGenerationFence_;
  HandlePtr handle = LocalModelOperationHandle::make(tasks_.pool(), fence);
  // A busy slot ends in needsRelaunch for proofPersistence rather than waiting.
  if (activeOperation_) {
    handle->markQuiescent();
    stopInNeedsRelaunch(lock, LocalModelFailureComponent::proofPersistence,
                        LocalModelFailureReason::operationNotQuiescent);
    return currentSnapshot_;
  }
  activeOperation_ = LocalModelActiveOperation{LocalModelOperationBoundary::proofPersistence, handle};

  std::exception_ptr error;
  try {
    bool committed = commitActivationProof(token, lock, proof, evidence, generation, fence, handle);
    handle->markQuiescent();
    finishActiveOperation(lock, handle);
    // finishProofCommit turns the commit result, including a false one, into the published
    // snapshot. Thrown failures go to handleProofCommitFailure instead.
    return finishProofCommit(lock, committed, proof, evidence, polishAvailable, context);
  } catch (...) {
    error = std::current_exception();
  }
  return handleProofCommitFailure(std::move(token), lock, error, context, handle);
}

}  // namespace murmurel
