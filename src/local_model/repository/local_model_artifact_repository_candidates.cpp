/*
 * Runs each candidate change as one actor step: candidateMutationLock_ is taken first so prepare,
 * commit and abandon never overlap, then actorLock_ for the synchronous work, and the call goes to
 * a LocalModelArtifactCandidates built once over the repository's parts. Prepare also publishes
 * its hold on actorLock_, so its downloads can release it.
 */
#include "local_model/repository/local_model_artifact_repository.h"

namespace murmurel {

LocalModelPreparedCandidate LocalModelArtifactRepository::prepare(
    std::stop_token token, const LocalModelCandidatePreparationRequest& request) {
  const std::lock_guard mutation(candidateMutationLock_);
  std::unique_lock lock(actorLock_);
  // Clears preparingActorLock_ on every exit, exceptions included, so the pointer never outlives
  // the local lock it points at.
  struct Preparing {
    std::unique_lock<std::mutex>*& slot;
    ~Preparing() { slot = nullptr; }
  };
  preparingActorLock_ = &lock;
  const Preparing preparing{preparingActorLock_};
  return candidates().prepare(std::move(token), request);
}

void LocalModelArtifactRepository::commit(std::stop_token token, const LocalModelCandidateCommitRequest& request) {
  const std::lock_guard mutation(candidateMutationLock_);
  const std::lock_guard lock(actorLock_);
  candidates().commit(std::move(token), request);
}

void LocalModelArtifactRepository::abandon(std::stop_token token, const LocalModelCandidateAbandonRequest& request) {
  const std::lock_guard mutation(candidateMutationLock_);
  const std::lock_guard lock(actorLock_);
  candidates().abandon(std::move(token), request);
}

// Every caller holds actorLock_, so only one call can build candidates_.
LocalModelArtifactCandidates& LocalModelArtifactRepository::candidates() {
  if (!candidates_) {
    candidates_ = std::make_unique<LocalModelArtifactCandidates>(LocalModelArtifactCandidates::Parts{
        catalog_, legacyArtifactURLs_, *artifactStore_, *stateStore_, *importer_, legacyArtifactCleaner_.get(),
        progress_, afterFullHash_, candidateManifests_});
  }
  return *candidates_;
}

}  // namespace murmurel
