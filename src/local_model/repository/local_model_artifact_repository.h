#pragma once

// The owner of the three local model files inside the managed root "LocalModelsV1": it
// keeps them as content-addressed blobs, records the active generation and the candidate
// being prepared in "artifact-repository.json", and falls back to the files at their
// older locations while no managed generation exists.
//
// An actor: its operations run one at a time under `actorLock_`, which is let go only
// while another component works for it at length without touching the repository (the
// older-file measurer, each download of a prepare): measurements and serving paths are
// answered meanwhile. Candidate changes (prepare, commit, abandon) never interleave with
// one another, downloads included. Whether anything may be written is decided by the
// storage it stands on: over storage opened read-only every mutation is refused with
// mutationLeaseUnavailable, whatever the mode.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "base/uuid.h"
#include "local_model/repository/local_model_artifact_candidates.h"
#include "local_model/repository/local_model_artifact_importer.h"
#include "local_model/repository/local_model_artifact_repository_state_store.h"
#include "local_model/repository/local_model_artifact_repository_types.h"
#include "local_model/repository/local_model_catalog_trust_inspector.h"
#include "local_model/repository/local_model_legacy_artifact_cleaner.h"
#include "local_model/repository/local_model_legacy_artifact_set_measurer.h"
#include "local_model/storage/local_model_managed_artifact_store.h"
#include "local_model/storage/local_model_managed_storage.h"
#include "local_model/storage/local_model_managed_storage_legacy_repository.h"
#include "local_model/storage/local_model_repository_state.h"
#include "local_model/vocabulary/local_model_operation_handle.h"
#include "local_model/vocabulary/local_model_pinned_catalog.h"

namespace murmurel {

enum class LocalModelArtifactRepositoryMode : std::uint8_t {
  // Measuring the selected set only reads.
  readOnly = 0,
  // Measuring the selected set first migrates the older layout and removes retired blobs.
  writable = 1,
};

class LocalModelArtifactRepository final : public LocalModelArtifactSetMeasuring,
                                           public LocalModelArtifactPathResolving,
                                           public LocalModelCandidateManaging {
 public:
  using Progress = LocalModelArtifactImporter::Progress;

  struct Configuration {
    // Must be absolute, hold no "." or ".." component and end in "LocalModelsV1".
    std::filesystem::path rootDirectory;
    // The model file of each kind at its older location.
    std::map<LocalModelArtifactKind, std::filesystem::path> legacyArtifactURLs;
    LocalModelPinnedCatalog catalog;
    std::shared_ptr<LocalModelPinnedArtifactDownloading> downloader;
    // Without one, the measurer of the older files is inferred from legacyArtifactURLs.
    std::shared_ptr<LocalModelArtifactSetMeasuring> legacyMeasurer;
    // The managed root the documents live in; required (std::invalid_argument otherwise).
    std::shared_ptr<LocalModelManagedStorage> stateStorage;
    LocalModelArtifactRepositoryMode mode = LocalModelArtifactRepositoryMode::readOnly;
    // Runs after each full SHA-256 of a blob.
    std::function<void()> afterFullHash;
    // Runs right before a migration retires the older layout's files.
    std::function<void()> beforeLegacyRetirement;
    // Deletes older model files once a verified managed copy is active. Without one, a
    // cleaner that logs nothing works over legacyArtifactURLs when they are the older
    // layout's (and nothing is deleted when they are not).
    std::shared_ptr<LocalModelLegacyArtifactCleaning> legacyArtifactCleaner;
    // Transfer progress of each download during preparation.
    Progress progress;
  };

  // Throws unsafeManagedRoot for an unfit root; the storage's errors when opening it or
  // finishing interrupted blob removals (only over storage that allows mutation); and
  // unsafeArtifact when no measurer was given and the older file locations are not the
  // standard ones.
  explicit LocalModelArtifactRepository(Configuration configuration);

  ~LocalModelArtifactRepository() override;
  LocalModelArtifactRepository(const LocalModelArtifactRepository&) = delete;
  LocalModelArtifactRepository& operator=(const LocalModelArtifactRepository&) = delete;

  LocalModelArtifactRepositoryMode mode() const { return mode_; }
  const LocalModelPinnedCatalog& catalog() const { return catalog_; }
  const std::shared_ptr<LocalModelManagedStorage>& storage() const { return storage_; }

  // The selected set (after migrating the older layout, in writable mode) or a candidate
  // this instance prepared. CancellationError when the request's operation is cancelled,
  // quiescent or its fence invalid; candidateNotPrepared for a candidate at the older
  // location or one this instance did not prepare with the same id and fingerprint. The
  // selected set without an active generation is the older-file measurer's answer, with
  // recoveryIntent resume while the document records unfinished work.
  LocalModelArtifactSetMeasurement measure(std::stop_token token,
                                           const LocalModelArtifactSetMeasurementRequest& request) override;

  // The files the worker is to load: the active generation's blobs, the older files
  // while there is none, or a prepared candidate's blobs.
  LocalModelArtifactPaths paths(std::stop_token token, const LocalModelTrustSubject& subject) override;

  // Candidate generations; see LocalModelArtifactCandidates for what each does and
  // which errors of commit mean that the candidate was nevertheless committed. Each runs
  // as one step of the actor, except that a prepare lets measure and paths in while it
  // waits for a download; another prepare, commit or abandon waits for it to end.
  LocalModelPreparedCandidate prepare(std::stop_token token,
                                      const LocalModelCandidatePreparationRequest& request) override;
  void commit(std::stop_token token, const LocalModelCandidateCommitRequest& request) override;
  void abandon(std::stop_token token, const LocalModelCandidateAbandonRequest& request) override;

  // The older-file measurer for the older layout's locations below a home and a data
  // folder: unsafeArtifact when a location is missing or not the older layout's.
  static std::shared_ptr<LocalModelLegacyArtifactSetMeasurer> inferredLegacyMeasurer(
      const std::map<LocalModelArtifactKind, std::filesystem::path>& legacyArtifactURLs);

 private:
  // --- Liveness --------------------------------------------------------------------
  // CancellationError unless the handle is neither cancelled nor quiescent and its
  // fence is valid.
  static void requireLive(const std::shared_ptr<LocalModelOperationHandle>& operation);

  // --- Measurement and serving paths (callers hold actorLock_) ---------------------
  void validateState(const LocalModelRepositoryState& state) const;
  LocalModelArtifactSetMeasurement measureManaged(std::stop_token token, const LocalModelGenerationManifest& manifest,
                                                  std::optional<LocalModelRecoveryIntent> recoveryIntent,
                                                  const LocalModelOperationHandle& operation) const;
  LocalModelArtifactPaths artifactPaths(const LocalModelGenerationManifest& manifest) const;
  LocalModelArtifactPaths legacyPaths() const;
  // The manifest this instance prepared for the candidate, or candidateNotPrepared.
  const LocalModelGenerationManifest& preparedManifest(const LocalModelPreparedCandidate& candidate) const;

  // --- Older-layout migration (callers hold actorLock_) ----------------------------
  LocalModelRepositoryState migrateLegacyRepositoryIfNeeded(std::stop_token token,
                                                            LocalModelOperationHandle& operation);
  LocalModelRepositoryState migrateLegacyRepository(std::stop_token token, LocalModelOperationHandle& operation);
  LocalModelRepositoryState migrateLegacyRepository(std::stop_token token, const LocalModelRepositoryState& current,
                                                    LocalModelOperationHandle& operation);
  LocalModelRepositoryState stateByFullyVerifyingActive(std::stop_token token, LocalModelRepositoryState state,
                                                        const LocalModelOperationHandle& operation) const;
  void publishMigrationState(const LocalModelRepositoryState& state, LocalModelOperationHandle& operation);
  // The older layout read under the storage's mutation lock.
  std::optional<LocalModelLegacyRepositorySnapshot> loadLegacySnapshot() const;

  // The downloader as the importer sees it: it releases the actor during each download
  // of a prepare.
  class ActorReleasingDownloader;

  const std::map<LocalModelArtifactKind, std::filesystem::path> legacyArtifactURLs_;
  const LocalModelPinnedCatalog catalog_;
  const std::shared_ptr<LocalModelPinnedArtifactDownloading> downloader_;
  std::shared_ptr<LocalModelArtifactSetMeasuring> legacyMeasurer_;
  const Progress progress_;
  const std::function<void()> afterFullHash_;
  const std::function<void()> beforeLegacyRetirement_;
  const LocalModelArtifactRepositoryMode mode_;
  std::shared_ptr<LocalModelLegacyArtifactCleaning> legacyArtifactCleaner_;
  const std::filesystem::path rootDirectory_;
  std::shared_ptr<LocalModelManagedStorage> storage_;
  std::unique_ptr<LocalModelManagedArtifactStore> artifactStore_;
  std::unique_ptr<LocalModelArtifactRepositoryStateStore> stateStore_;
  std::unique_ptr<ActorReleasingDownloader> releasingDownloader_;
  std::unique_ptr<LocalModelArtifactImporter> importer_;

  // The actor's executor: held for each operation's synchronous work. Lock order:
  // actorLock_ before the storage's mutationLock() (its transactions and the older
  // layout's read), before a transaction's own state lock.
  mutable std::mutex actorLock_;
  // Held by prepare, commit and abandon for their whole run, taken before actorLock_.
  std::mutex candidateMutationLock_;
  // The running prepare's hold of actorLock_, released around each of its downloads;
  // null outside a prepare. Written and read under candidateMutationLock_.
  std::unique_lock<std::mutex>* preparingActorLock_ = nullptr;
  // The manifest of each candidate this instance prepared, by generation id; memory only.
  std::map<Uuid, LocalModelGenerationManifest> candidateManifests_;
  // Made on first use, over the parts above (callers hold actorLock_).
  LocalModelArtifactCandidates& candidates();
  std::unique_ptr<LocalModelArtifactCandidates> candidates_;
};

}  // namespace murmurel
