/*
 * Implements three checks on lifecycle requests. The first decides whether an activation result
 * still matches the engine's epoch and active action. The second binds a runtime validation to the
 * candidate it proved, refusing any mismatch. The third is the liveness test that components run
 * before they act.
 */
#include "local_model/vocabulary/local_model_lifecycle_requests.h"

#include "base/cancellation.h"

namespace murmurel {

bool LocalModelActivationContext::isCurrent(std::uint64_t engineEpoch,
                                            const std::optional<LocalModelLifecycleActionToken>& activeAction) const {
  // An inspection carries no token; it is current only at its own epoch and while no action is
  // active.
  if (!token_) return epoch_ == engineEpoch && !activeAction;
  // For example, a token from epoch 5 is current at engine epoch 5 only while that same token is
  // the active action; at epoch 6 it is stale.
  return token_->epoch == engineEpoch && activeAction && *activeAction == *token_;
}

std::optional<LocalModelCandidateRuntimeValidation> LocalModelCandidateRuntimeValidation::make(
    const LocalModelPreparedCandidate& candidate, const LocalModelRuntimeValidation& runtimeValidation) {
  if (!(runtimeValidation.subject == LocalModelTrustSubject::candidate(candidate))) return std::nullopt;
  if (!(runtimeValidation.verifiedArtifactSet.location == candidate.managedLocation)) return std::nullopt;
  if (!(runtimeValidation.proof.generation == candidate.generation)) return std::nullopt;
  if (runtimeValidation.proof.catalogFingerprint != candidate.catalogFingerprint) return std::nullopt;
  // A fresh random nonce makes two bindings of the same pair compare unequal.
  return LocalModelCandidateRuntimeValidation(candidate, runtimeValidation, Uuid::random());
}

void throwUnlessLocalModelOperationLive(const std::stop_token& token,
                                        const LocalModelLifecycleGeneration& requestGeneration,
                                        const LocalModelOperationHandle& operation) {
  // A stopped token is caught first, then a generation mismatch against the handle, then against
  // the fence, then an inactive handle.
  throwIfCancelled(token);
  if (!(requestGeneration == operation.generation())) throw CancellationError{};
  if (!(requestGeneration == operation.generationFence()->generation())) throw CancellationError{};
  if (!operation.isActive()) throw CancellationError{};
}

}  // namespace murmurel
