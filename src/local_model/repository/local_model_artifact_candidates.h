#pragma once

// The candidate generations of the model repository: preparing one (a write-ahead
// pending record, then one verified blob per kind, reused, taken over from the older
// model file or downloaded), committing it as the active generation, and abandoning it.
//
// The repository owns everything these operations work on (its catalog, stores, importer,
// cleaner and the manifests of the candidates it prepared) and calls them one at a time;
// this class holds only references to them.
//
// What a thrown error means for the durable state, so that the lifecycle never rolls
// back a commit that happened:
// - prepare: the pending record, once published, stays whatever is thrown later; the
//   next prepare or a commit replaces it.
// - commit: every error thrown before the new document is published leaves the previous
//   generation active (candidateMismatch, the state store's load and validation errors,
//   a failed removal of earlier retired blobs, and the publish's own errors, a refused
//   permit surfacing as CancellationError). Once published, only the removal of the
//   superseded blobs can still fail, and that failure is thrown as
//   LocalModelCommittedWithLeftoversException and nothing else: the candidate IS the
//   active generation, its manifest is forgotten, and the blobs left behind are named in
//   the durable retired list for the next writable measure, prepare or commit to remove.
//   The same blob-store errors can come before the publish, so only this type tells a
//   caller that the commit happened.
// - abandon publishes nothing.

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/uuid.h"
#include "local_model/repository/local_model_artifact_importer.h"
#include "local_model/repository/local_model_artifact_repository_state_store.h"
#include "local_model/repository/local_model_artifact_repository_types.h"
#include "local_model/storage/local_model_managed_artifact_store.h"
#include "local_model/storage/local_model_repository_state.h"
#include "local_model/vocabulary/local_model_lifecycle_requests.h"
#include "local_model/vocabulary/local_model_pinned_catalog.h"

namespace murmurel {

// Thrown by commit once the candidate is the durable active generation: the removal of
// the blobs it superseded failed. `cause` is that failure.
class LocalModelCommittedWithLeftoversException : public std::exception {
 public:
  explicit LocalModelCommittedWithLeftoversException(std::exception_ptr cause) : cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const { return cause_; }
  const char* what() const noexcept override {
    return "the candidate is committed; removing the blobs it superseded failed";
  }

 private:
  std::exception_ptr cause_;
};

class LocalModelArtifactCandidates {
 public:
  using Progress = LocalModelArtifactImporter::Progress;

  // The repository's own parts, borrowed for this object's life.
  struct Parts {
    const LocalModelPinnedCatalog& catalog;
    const std::map<LocalModelArtifactKind, std::filesystem::path>& legacyArtifactURLs;
    const LocalModelManagedArtifactStore& artifactStore;
    const LocalModelArtifactRepositoryStateStore& stateStore;
    const LocalModelArtifactImporter& importer;
    // May be null: the commit then builds no clean-up requests.
    LocalModelLegacyArtifactCleaning* legacyArtifactCleaner;
    // Called with a complete transfer for every kind a preparation obtained.
    Progress progress;
    std::function<void()> afterFullHash;
    // The manifest of each candidate prepared here, by generation id; memory only.
    std::map<Uuid, LocalModelGenerationManifest>& candidateManifests;
  };

  explicit LocalModelArtifactCandidates(Parts parts) : parts_(std::move(parts)) {}

  // Records the candidate durably as the pending one, then stages, verifies and
  // publishes one blob per kind, and keeps its manifest. Returns the request's candidate.
  // CancellationError for a candidate at the older location, a stopped token or a handle
  // that is no longer live (tested at the start and before each artifact) and when the
  // handle refuses the permit of the pending record; LocalModelInsufficientDiskException
  // before the pending record is written when the volume lacks room; the stores', the
  // importer's and the downloader's errors otherwise. The handle is quiescent on return.
  LocalModelPreparedCandidate prepare(std::stop_token token, const LocalModelCandidatePreparationRequest& request);

  // Makes the prepared candidate the active generation, lists the blobs it supersedes as
  // retired before removing them and hands the older model files to the cleaner. See
  // the header comment for which errors mean "committed". The handle is quiescent on
  // return.
  void commit(std::stop_token token, const LocalModelCandidateCommitRequest& request);

  // Removes the candidate's staged files and forgets its manifest; the pending record and
  // the published blobs stay for the next preparation to reuse. candidateMismatch for a
  // candidate at the older location; CancellationError for a handle no longer live (after
  // the pending record's staging is already removed). The handle is quiescent on return.
  void abandon(std::stop_token token, const LocalModelCandidateAbandonRequest& request);

  // The older model files whose bytes a preparation copied and verified, by kind.
  using LegacySources = std::map<LocalModelArtifactKind, LocalModelArtifactFileIdentity>;

  // One clean-up request per kind for the cleaner of the older model files, describing
  // `active` at `runtimeLocation`, with the older file of each kind that `active` was
  // made from. Throws nothing.
  void cleanupLegacyArtifacts(std::stop_token token, const LocalModelGenerationManifest& active,
                              const LocalModelArtifactSetLocation& runtimeLocation,
                              const LocalModelOperationHandle& operation,
                              const LegacySources& legacySources = {}) const noexcept;

  // The identity of the catalog entry's blob, hashing it only when it no longer has the
  // expected identity; nothing when the entry or the blob is absent or measuring fails.
  std::optional<LocalModelArtifactFileIdentity> measuredManagedArtifact(
      std::stop_token token, const std::optional<LocalModelPinnedArtifact>& artifact,
      const std::optional<LocalModelArtifactFileIdentity>& expected,
      const LocalModelOperationHandle& operation) const noexcept;

 private:
  LocalModelGenerationManifest prepareCandidateManifest(
      std::stop_token token, const LocalModelCandidatePreparationRequest& request, const Uuid& candidateID,
      const std::map<LocalModelArtifactKind, LocalModelArtifactFileIdentity>& preflight, LegacySources& legacySources);
  LocalModelArtifactFileIdentity obtainArtifact(
      std::stop_token token, const LocalModelPinnedArtifact& artifact,
      const LocalModelCandidatePreparationRequest& request, const Uuid& candidateID,
      const std::map<LocalModelArtifactKind, LocalModelArtifactFileIdentity>& preflight,
      LegacySources& legacySources) const;
  // The stored document once it passes the repository's rules.
  LocalModelRepositoryState loadValidState() const;
  // The stored document with its retired blobs removed and no longer listed.
  LocalModelRepositoryState withoutRetiredBlobs(LocalModelRepositoryState state) const;

  Parts parts_;
  // Of each candidate prepared here, like its manifest; memory only.
  std::map<Uuid, LegacySources> legacySources_;
};

}  // namespace murmurel
