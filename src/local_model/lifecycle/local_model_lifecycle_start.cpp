// The start: from an undecided to a decided state of the local models.

#include "local_model/lifecycle/local_model_lifecycle.h"

#include <algorithm>

#include "local_model/lifecycle/local_model_lifecycle_phase.h"

namespace murmurel {

// The lock is built deferred and taken inside the try, so the catch can use owns_lock to tell
// whether the mutex was ever acquired and take it before reading the snapshot.
LocalModelLifecycleSnapshot LocalModelLifecycle::start(std::stop_token token, LocalModelLifecycleStartMode mode) {
  Lock lock(mutex_, std::defer_lock);
  try {
    lock.lock();
    return runStart(std::move(token), lock, mode);
  } catch (...) {
    // Only the engine's own bookkeeping can get here (no memory, no thread for a
    // race): every collaborator's error is classified where its phase ends. The caller
    // still gets a snapshot, never an exception.
    if (!lock.owns_lock()) lock.lock();
    // Returns whatever was last published, read under the lock, so a failure in the engine's own
    // bookkeeping still leaves the caller with a consistent value.
    return currentSnapshot_;
  }
}

LocalModelLifecycleSnapshot LocalModelLifecycle::runStart(std::stop_token token, Lock& lock,
                                                          LocalModelLifecycleStartMode mode) {
  // The shared field is written before any early return, so even a refused start records its mode;
  // the finish below reads the local mode parameter instead.
  startMode_ = mode;
  // Once an epoch exists, needsRelaunch is sticky: a later start of either mode returns the same
  // snapshot and begins no generation, and the timed-out inspection test expects the epoch to stay
  // at 1.
  if (epoch_ != 0 && currentSnapshot_.state == LocalModelLifecycleState::needsRelaunch) return currentSnapshot_;
  // The start can end here without beginning a generation. The test with three retryable failures
  // expects the fourth start to stop at this point with retryBudgetExceeded while the epoch stays
  // at 3.
  if (!quiesceActiveOperationForSupersession(token, lock)) return currentSnapshot_;
  if (!resumeOrBeginOperationAttempt(lock)) return currentSnapshot_;

  // From here on, every exit except projectRequiredAction passes through settledResult, together
  // with this generation and the snapshot as it stood when the generation began.
  const LocalModelLifecycleGeneration generation = beginGeneration(lock);
  const LocalModelLifecycleSnapshot atGenerationStart = currentSnapshot_;
  auto settled = [&](const LocalModelLifecycleSnapshot& outcome) {
    return settledResult(lock, generation, atGenerationStart, outcome);
  };

  // Only a writable start advances the proof generation, and it does so before inspecting. The
  // table test expects no advance and no commit from any read-only start.
  if (mode == LocalModelLifecycleStartMode::writable && !advanceProofGeneration(token, lock, generation)) {
    return settled(currentSnapshot_);
  }
  // A nullopt means the inspection published its own failure, or that a newer generation
  // superseded this one.
  std::optional<LocalModelTrustEvidence> evidence = inspectInitialEvidence(token, lock, generation);
  if (!evidence) return settled(currentSnapshot_);
  // The evidence becomes current before the completeness check, so an install or repair projection
  // still leaves the inspected evidence in place.
  currentEvidence_ = *evidence;
  // Incomplete evidence skips activation altogether. projectRequiredAction ends the operation
  // itself and is not passed through settled.
  if (!hasCompleteVerifiedCatalog(*evidence)) return projectRequiredAction(lock, *evidence);

  // An inspection context is bound to this epoch. finishReadOnlyActivation accepts no other kind
  // of context.
  const LocalModelActivationContext context = LocalModelActivationContext::inspection(generation.epoch);
  std::optional<LocalModelRuntimeValidation> validation =
      activateVerifiedEvidenceRuntime(token, lock, *evidence, LocalModelTrustSubject::selected(), context);
  if (!validation) return settled(currentSnapshot_);

  // The finish follows this start's own mode. The mode field is shared with every other
  // call (a user action sets it to writable) and may have changed during the
  // activation; a read-only start must still write nothing durable.
  LocalModelLifecycleSnapshot outcome = [&] {
    if (mode == LocalModelLifecycleStartMode::writable) {
      // A writable start persists the proof. The ordering test expects advance, then activation,
      // then exactly one commit, all on the same generation.
      return validateAndPersist(token, lock, validation->proof, *evidence, validation->polishAvailable, context);
    }
    // Without polish, a read-only start can only end degraded, and only when the evidence already
    // carries a stored activation proof.
    if (validation->polishAvailable) return finishReadOnlyActivation(lock, validation->proof, *evidence, context);
    return finishDegradedActivation(lock, *validation, *evidence, context);
  }();
  return settled(outcome);
}

std::optional<LocalModelTrustEvidence> LocalModelLifecycle::inspectInitialEvidence(
    std::stop_token token, Lock& lock, const LocalModelLifecycleGeneration& generation) {
  // The exception is kept rather than handled in the catch, so the generation check and the
  // classification below run outside the handler and on one path shared by every thrown type.
  std::exception_ptr error;
  try {
    LocalModelTrustEvidence evidence = inspectTrustEvidence(std::move(token), lock, LocalModelTrustSubject::selected());
    // A superseded generation returns without publishing anything, leaving the newer generation's
    // snapshot untouched.
    if (!isCurrentGeneration(lock, generation)) return std::nullopt;
    return evidence;
  } catch (...) {
    error = std::current_exception();
  }
  if (!isCurrentGeneration(lock, generation)) return std::nullopt;

  // A timeout invalidates the fence and drops the action and both budgets before publishing
  // needsRelaunch with relaunch, so nothing admitted under this generation stays valid. The
  // timeout test expects the fence to be invalid afterwards.
  if (localModelDeadlineErrorOf(error) == LocalModelDeadlineError::timedOut) {
    if (currentGenerationFence_) currentGenerationFence_->invalidate();
    activeAction_.reset();
    activeWorkBudget_.reset();
    activeAttemptBudget_.reset();
    publishWithoutCapabilities(lock, LocalModelLifecycleState::needsRelaunch, LocalModelLifecycleActionKind::relaunch,
                               LocalModelLifecycleFailure{LocalModelFailureComponent::trustInspection,
                                                          LocalModelFailureDisposition::needsRelaunch,
                                                          LocalModelFailureReason::operationTimedOut, std::nullopt,
                                                          std::nullopt, std::nullopt});
    return std::nullopt;
  }
  // A retryable inspection failure is offered as a retry of the start, with the budgets
  // of this operation kept (paused) for it.
  publishFailure(lock, lifecycleFailure(error, LocalModelFailureComponent::trustInspection),
                 LocalModelLifecycleState::blocked, LocalModelLifecycleActionKind::retry);
  return std::nullopt;
}

LocalModelLifecycleSnapshot LocalModelLifecycle::finishReadOnlyActivation(const Lock& lock,
                                                                          const LocalModelActivationProof& proof,
                                                                          const LocalModelTrustEvidence& evidence,
                                                                          const LocalModelActivationContext& context) {
  // A proof is accepted only for an inspection context that is still current, that matches the
  // evidence, and whose catalog is complete. The action-context test expects a refusal here to
  // give needsRepair with trustVerificationFailed.
  const bool accepted = context.kind() == LocalModelActivationContext::Kind::inspection && isCurrent(lock, context) &&
                        proofMatches(lock, proof, evidence) && hasCompleteVerifiedCatalog(evidence);
  if (!accepted) {
    publishProofMismatch(lock);
    return currentSnapshot_;
  }
  // A copy of the evidence receives the proof and loses any recovery intent, so the engine never
  // treats a completed activation as an interrupted install.
  LocalModelTrustEvidence activated = evidence;
  activated.activationProof = proof;
  activated.recoveryIntent.reset();
  currentEvidence_ = std::move(activated);
  // Ready ends the operation: the action and both budgets are dropped, so the next start begins
  // with fresh budgets.
  activeAction_.reset();
  activeWorkBudget_.reset();
  activeAttemptBudget_.reset();
  const std::uint64_t epoch = localModelContextEpoch(context);
  // A ready snapshot carries no action and no failure, and its epoch is taken from the context
  // rather than from the engine.
  currentSnapshot_ = LocalModelLifecycleSnapshot{LocalModelLifecycleState::ready,
                                                 LocalModelCapabilities::forState(LocalModelLifecycleState::ready),
                                                 std::nullopt, epoch, std::nullopt};
  return currentSnapshot_;
}

LocalModelLifecycleSnapshot LocalModelLifecycle::finishDegradedActivation(const Lock& lock,
                                                                          const LocalModelRuntimeValidation& validation,
                                                                          const LocalModelTrustEvidence& evidence,
                                                                          const LocalModelActivationContext& context) {
  const LocalModelLifecycleFailure loadFailed{LocalModelFailureComponent::runtimeActivation,
                                              LocalModelFailureDisposition::retryable,
                                              LocalModelFailureReason::runtimeLoadFailed,
                                              std::nullopt,
                                              std::nullopt,
                                              std::nullopt};
  // Degraded requires a proof already stored on the evidence. Without one, the start falls back to
  // needsRepair, and the budgets are paused instead of dropped.
  const bool accepted = isCurrent(lock, context) && evidence.activationProof && hasCompleteVerifiedCatalog(evidence);
  if (!accepted) {
    activeAction_.reset();
    pauseActiveWorkBudget(lock);
    publishWithoutCapabilities(lock, LocalModelLifecycleState::needsRepair, LocalModelLifecycleActionKind::repair,
                               loadFailed);
    return currentSnapshot_;
  }
  LocalModelTrustEvidence activated = evidence;
  activated.activationProof = validation.proof;
  activated.recoveryIntent.reset();
  currentEvidence_ = std::move(activated);
  // The start settled: it gives its attempt back and stops its clock, so that starts
  // that keep ending degraded never use up the attempts of the operation they rest in.
  if (activeAttemptBudget_) {
    // Example: maximumAttempts is 3 and the start took one attempt, leaving 2. Adding 1 gives 3,
    // and std::min caps the result at 3, so five degraded starts in a row each leave 3.
    activeAttemptBudget_->remainingAttempts =
        std::min(activeAttemptBudget_->remainingAttempts + 1, retryPolicy_.maximumAttempts);
  }
  // The work budget stays but its clock stops. The degraded test expects resumedAt to be empty
  // after each start.
  pauseActiveWorkBudget(lock);
  const std::uint64_t epoch = localModelContextEpoch(context);
  // Degraded still admits dictation, and it offers a repair token for this epoch together with the
  // load failure.
  currentSnapshot_ = LocalModelLifecycleSnapshot{
      LocalModelLifecycleState::degraded, LocalModelCapabilities::forState(LocalModelLifecycleState::degraded),
      LocalModelLifecycleActionToken::make(LocalModelLifecycleActionKind::repair, epoch), epoch, loadFailed};
  return currentSnapshot_;
}

LocalModelLifecycleSnapshot LocalModelLifecycle::projectRequiredAction(const Lock& lock,
                                                                       const LocalModelTrustEvidence& evidence) {
  // Defaults to a fresh install, which is the result when the evidence has no recovery intent and
  // lists no artifacts, or lists only missing ones.
  LocalModelLifecycleState state = LocalModelLifecycleState::needsInstall;
  LocalModelLifecycleActionKind action = LocalModelLifecycleActionKind::install;
  // A recovery intent takes precedence over any artifact verdict and asks for the interrupted
  // install to be resumed.
  if (evidence.recoveryIntent) {
    state = LocalModelLifecycleState::needsRepair;
    action = LocalModelLifecycleActionKind::resume;
  } else {
    // One artifact that is present but not accepted is enough to require a repair. Example: speech
    // recognition missing, voice activity detection invalid, polish missing gives needsRepair with
    // repair.
    for (const auto& [kind, verdict] : evidence.artifacts) {
      if (verdict != LocalModelArtifactEvidence::missing) {
        state = LocalModelLifecycleState::needsRepair;
        action = LocalModelLifecycleActionKind::repair;
        break;
      }
    }
  }
  // A projection ends the operation. Because no budgets remain, the user's install or repair
  // action starts with fresh ones.
  activeAction_.reset();
  activeWorkBudget_.reset();
  activeAttemptBudget_.reset();
  publishWithoutCapabilities(lock, state, action, std::nullopt);
  return currentSnapshot_;
}

}  // namespace murmurel
