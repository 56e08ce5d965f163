// The second half of an install, repair or resume: the validated candidate becomes the
// selected model set, the selected set is inspected again to confirm it is exactly the
// candidate, the worker is started on it and the activation proof is recorded. Once
// the commit happened nothing rolls it back: every later failure asks for a relaunch.

#include <algorithm>
#include <cctype>
#include <string>

#include <nlohmann/json.hpp>

#include "base/type_name.h"
#include "local_model/lifecycle/local_model_lifecycle.h"
#include "local_model/lifecycle/local_model_lifecycle_phase.h"
#include "local_model/repository/local_model_artifact_candidates.h"

namespace murmurel {

namespace {

std::string describe(const std::exception_ptr& error) {
  if (!error) return "unknown";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return thrownTypeName(error);
}

std::string lowerCaseUuid(const Uuid& uuid) {
  std::string text = uuid.toString();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The cause when the candidate manager committed the candidate durably and only failed
// to remove the files it superseded.
std::optional<std::exception_ptr> committedLeftoversOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const LocalModelCommittedWithLeftoversException& e) {
    return e.cause();
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

LocalModelLifecycleSnapshot LocalModelLifecycle::commitValidatedCandidate(
    std::stop_token token, Lock& lock, const LocalModelTrustEvidence& candidateEvidence,
    const LocalModelRuntimeValidation& runtimeValidation, const LocalModelLifecycleActionToken& action,
    const LocalModelLifecycleGeneration& generation, const LocalModelLifecycleSnapshot& supersededSnapshot) {
  const std::optional<LocalModelPreparedCandidate>& candidate = runtimeValidation.subject.preparedCandidate();
  if (!candidate) return currentSnapshot_;
  auto settled = [&] { return settledResult(lock, generation, supersededSnapshot, currentSnapshot_); };

  if (!commitCandidate(token, lock, *candidate, candidateEvidence, runtimeValidation, action)) return settled();
  std::optional<LocalModelTrustEvidence> selected = confirmSelectedCandidate(token, lock, candidateEvidence, action);
  if (!selected) return settled();
  const LocalModelActivationContext context = LocalModelActivationContext::action(action);
  std::optional<LocalModelRuntimeValidation> validation =
      activateVerifiedEvidenceRuntime(token, lock, *selected, LocalModelTrustSubject::selected(), context);
  if (!validation) return settled();
  LocalModelLifecycleSnapshot outcome =
      validateAndPersist(std::move(token), lock, validation->proof, *selected, validation->polishAvailable, context);
  return settledResult(lock, generation, supersededSnapshot, outcome);
}

bool LocalModelLifecycle::commitCandidate(std::stop_token token, Lock& lock,
                                          const LocalModelPreparedCandidate& candidate,
                                          const LocalModelTrustEvidence& evidence,
                                          const LocalModelRuntimeValidation& runtimeValidation,
                                          const LocalModelLifecycleActionToken& action) {
  if (!currentGeneration_ || !currentGenerationFence_) return false;
  // The worker must have run exactly the files the inspection verified.
  if (!evidence.verifiedArtifactSet || !(*evidence.verifiedArtifactSet == runtimeValidation.verifiedArtifactSet)) {
    return false;
  }
  std::optional<LocalModelCandidateRuntimeValidation> bound =
      LocalModelCandidateRuntimeValidation::make(candidate, runtimeValidation);
  if (!bound) return false;

  const FencePtr fence = currentGenerationFence_;
  HandlePtr handle = LocalModelOperationHandle::make(tasks_.pool(), fence);
  if (activeOperation_) {
    handle->markQuiescent();
    stopInNeedsRelaunch(lock, LocalModelFailureComponent::acquisition, LocalModelFailureReason::operationNotQuiescent);
    return false;
  }
  activeOperation_ = LocalModelActiveOperation{LocalModelOperationBoundary::acquisition, handle};
  const LocalModelCandidateCommitRequest request{*bound, action, *currentGeneration_, fence, handle};
  // From here on the candidate may become the selected set: it is never abandoned again.
  activeCandidate_.reset();

  std::exception_ptr error;
  try {
    withActiveWorkDeadline(token, lock, deadlines_.acquisition, handle,
                           [manager = candidateManager_, request](std::stop_token phaseToken) {
                             manager->commit(phaseToken, request);
                           });
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    const std::optional<std::exception_ptr> leftovers = committedLeftoversOf(error);
    if (!leftovers) {
      // Nothing was committed.
      handleCandidateMutationFailure(std::move(token), lock, error, fence, handle);
      return false;
    }
    // Committed: the superseded files stay listed for the next writable step to remove.
    const std::string cause = describe(*leftovers);
    logger_.log(Logger::Level::warn, Logger::Component::service, "local_model_commit_left_superseded_files",
                std::optional<std::string_view>(cause),
                nlohmann::json{{"generation_id", lowerCaseUuid(candidate.managedLocation.generationID().value_or(Uuid{}))},
                               {"epoch", candidate.generation.epoch}});
  }
  handle->markQuiescent();
  finishActiveOperation(lock, handle);
  return isCurrent(lock, action);
}

std::optional<LocalModelTrustEvidence> LocalModelLifecycle::confirmSelectedCandidate(
    std::stop_token token, Lock& lock, const LocalModelTrustEvidence& candidateEvidence,
    const LocalModelLifecycleActionToken& action) {
  std::optional<LocalModelTrustEvidence> evidence;
  std::exception_ptr error;
  try {
    evidence = inspectTrustEvidence(std::move(token), lock, LocalModelTrustSubject::selected());
  } catch (...) {
    error = std::current_exception();
  }
  if (!isCurrent(lock, action)) return std::nullopt;
  if (error) {
    // The committed set stays selected; whatever the inspection's trouble, the next
    // start judges it afresh.
    const LocalModelLifecycleFailure classified =
        lifecycleFailure(error, LocalModelFailureComponent::trustInspection);
    stopInNeedsRelaunch(lock, classified.component, classified.reason);
    return std::nullopt;
  }
  if (hasCompleteVerifiedCatalog(*evidence) && evidence->catalogFingerprint == candidateEvidence.catalogFingerprint &&
      evidence->verifiedArtifactSet == candidateEvidence.verifiedArtifactSet) {
    return evidence;
  }
  stopInNeedsRelaunch(lock, LocalModelFailureComponent::trustInspection,
                      LocalModelFailureReason::trustVerificationFailed);
  return std::nullopt;
}

}  // namespace murmurel
