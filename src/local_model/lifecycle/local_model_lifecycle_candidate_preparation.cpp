// The first half of an install, repair or resume: a candidate model set is staged beside
// the selected one, inspected, and the worker started on it. Nothing is published while
// it goes well; the outcome comes from the commit that follows.

#include "local_model/lifecycle/local_model_lifecycle.h"
#include "local_model/lifecycle/local_model_lifecycle_phase.h"

namespace murmurel {

LocalModelLifecycleSnapshot LocalModelLifecycle::executeCandidateTransaction(
    std::stop_token token, Lock& lock, const LocalModelLifecycleActionToken& action,
    const LocalModelTrustEvidence& originalEvidence, const LocalModelLifecycleSnapshot& supersededSnapshot) {
  if (!currentGeneration_) return currentSnapshot_;
  const LocalModelLifecycleGeneration generation = *currentGeneration_;
  std::optional<LocalModelPreparedCandidate> candidate = prepareCandidate(token, lock, action, originalEvidence);
  if (!candidate) return settledResult(lock, generation, supersededSnapshot, currentSnapshot_);
  return validatePreparedCandidate(std::move(token), lock, *candidate, action, originalEvidence, generation,
                                   supersededSnapshot);
}

std::optional<LocalModelPreparedCandidate> LocalModelLifecycle::prepareCandidate(
    std::stop_token token, Lock& lock, const LocalModelLifecycleActionToken& action,
    const LocalModelTrustEvidence& evidence) {
  if (!currentGeneration_ || !currentGenerationFence_) return std::nullopt;
  const LocalModelLifecycleGeneration generation = *currentGeneration_;
  const FencePtr fence = currentGenerationFence_;
  HandlePtr handle = LocalModelOperationHandle::make(tasks_.pool(), fence);
  if (activeOperation_) {
    handle->markQuiescent();
    stopInNeedsRelaunch(lock, LocalModelFailureComponent::acquisition, LocalModelFailureReason::operationNotQuiescent);
    return std::nullopt;
  }
  activeOperation_ = LocalModelActiveOperation{LocalModelOperationBoundary::acquisition, handle};

  // A new staging place and nonce for every preparation, a resume's as well.
  const LocalModelPreparedCandidate requested{generation, evidence.catalogFingerprint,
                                              LocalModelArtifactSetLocation::managed(Uuid::random()), Uuid::random()};
  const LocalModelCandidatePreparationRequest request{requested, evidence, action, generation, fence, handle};
  // Set before the call: a supersession or a failure during the prepare finds the
  // candidate here and can remove what was staged.
  activeCandidate_ = requested;

  std::optional<LocalModelPreparedCandidate> prepared;
  std::exception_ptr error;
  try {
    // The phase may outlive this call (it is abandoned at its deadline), so it owns
    // copies of everything it uses.
    prepared = withActiveWorkDeadline(token, lock, deadlines_.acquisition, handle,
                                      [manager = candidateManager_, request](std::stop_token phaseToken) {
                                        return manager->prepare(phaseToken, request);
                                      });
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    handleCandidatePreparationFailure(std::move(token), lock, error, request);
    return std::nullopt;
  }
  handle->markQuiescent();
  finishActiveOperation(lock, handle);
  if (!isCurrent(lock, action)) return std::nullopt;
  if (*prepared == requested) return prepared;
  rejectUnexpectedPreparedCandidate(std::move(token), lock, request);
  return std::nullopt;
}

void LocalModelLifecycle::rejectUnexpectedPreparedCandidate(std::stop_token token, Lock& lock,
                                                            const LocalModelCandidatePreparationRequest& request) {
  const std::optional<LocalModelActiveWorkBudget> budget = activeWorkBudget_;
  abandonCandidateIfSafe(std::move(token), lock, request.candidate, budget);
  // Published only when the staged files are gone and the action is still this one: an
  // abandon that failed has published its own outcome, and a start that began during
  // the abandon owns the snapshot.
  if (activeCandidate_ || !isCurrent(lock, request.action)) return;
  publishFailure(lock, LocalModelLifecycleFailure{LocalModelFailureComponent::acquisition,
                                                  LocalModelFailureDisposition::blocked,
                                                  LocalModelFailureReason::trustVerificationFailed, std::nullopt,
                                                  std::nullopt, std::nullopt});
}

LocalModelLifecycleSnapshot LocalModelLifecycle::validatePreparedCandidate(
    std::stop_token token, Lock& lock, const LocalModelPreparedCandidate& candidate,
    const LocalModelLifecycleActionToken& action, const LocalModelTrustEvidence& originalEvidence,
    const LocalModelLifecycleGeneration& generation, const LocalModelLifecycleSnapshot& supersededSnapshot) {
  const std::optional<LocalModelActiveWorkBudget> fallbackBudget = activeWorkBudget_;
  auto settled = [&] { return settledResult(lock, generation, supersededSnapshot, currentSnapshot_); };
  // A candidate that failed its validation is removed while it is still the staged one.
  auto abandonIfStillStaged = [&] {
    if (activeCandidate_ && *activeCandidate_ == candidate) {
      abandonCandidateIfSafe(token, lock, candidate, fallbackBudget);
    }
  };
  if (!isCurrent(lock, action)) return settled();

  std::optional<LocalModelTrustEvidence> evidence = inspectCandidate(token, lock, candidate, action, originalEvidence);
  if (!evidence) {
    abandonIfStillStaged();
    return settled();
  }
  const LocalModelTrustSubject subject = LocalModelTrustSubject::candidate(candidate);
  std::optional<LocalModelRuntimeValidation> validation =
      activateVerifiedEvidenceRuntime(token, lock, *evidence, subject, LocalModelActivationContext::action(action));
  if (!validation) {
    abandonIfStillStaged();
    return settled();
  }
  return commitValidatedCandidate(std::move(token), lock, *evidence, *validation, action, generation,
                                  supersededSnapshot);
}

std::optional<LocalModelTrustEvidence> LocalModelLifecycle::inspectCandidate(
    std::stop_token token, Lock& lock, const LocalModelPreparedCandidate& candidate,
    const LocalModelLifecycleActionToken& action, const LocalModelTrustEvidence& originalEvidence) {
  std::optional<LocalModelTrustEvidence> evidence;
  std::exception_ptr error;
  try {
    evidence = inspectTrustEvidence(std::move(token), lock, LocalModelTrustSubject::candidate(candidate));
  } catch (...) {
    error = std::current_exception();
  }
  if (!isCurrent(lock, action)) return std::nullopt;
  if (error) {
    // A retryable failure offers a repair: the staged files are about to go, so there
    // is nothing to resume.
    publishFailure(lock, lifecycleFailure(error, LocalModelFailureComponent::trustInspection),
                   LocalModelLifecycleState::needsRepair, LocalModelLifecycleActionKind::repair);
    return std::nullopt;
  }
  if (!validateCandidateEvidence(lock, *evidence, candidate, originalEvidence)) return std::nullopt;
  return evidence;
}

bool LocalModelLifecycle::validateCandidateEvidence(const Lock& lock, const LocalModelTrustEvidence& evidence,
                                                    const LocalModelPreparedCandidate& candidate,
                                                    const LocalModelTrustEvidence& originalEvidence) {
  if (evidence.catalogFingerprint != originalEvidence.catalogFingerprint ||
      evidence.catalogFingerprint != candidate.catalogFingerprint) {
    // The pinned catalog changed during the action: only a fresh engine can judge.
    stopInNeedsRelaunch(lock, LocalModelFailureComponent::trustInspection, LocalModelFailureReason::catalogChanged);
    return false;
  }
  if (hasCompleteVerifiedCatalog(evidence) && evidence.verifiedArtifactSet &&
      evidence.verifiedArtifactSet->location == candidate.managedLocation) {
    return true;
  }
  publishFailure(lock,
                 LocalModelLifecycleFailure{LocalModelFailureComponent::trustInspection,
                                            LocalModelFailureDisposition::retryable,
                                            LocalModelFailureReason::trustVerificationFailed, std::nullopt,
                                            std::nullopt, std::nullopt},
                 LocalModelLifecycleState::needsRepair, LocalModelLifecycleActionKind::repair);
  return false;
}

}  // namespace murmurel
