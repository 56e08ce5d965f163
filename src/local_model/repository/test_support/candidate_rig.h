#pragma once

// A model repository's candidate operations over a real managed root, put together the
// way the repository puts them together, with synthetic model files small enough to
// download, stage and hash many times in a test.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/task_pool.h"
#include "local_model/repository/local_model_artifact_candidates.h"
#include "local_model/repository/local_model_artifact_importer.h"
#include "local_model/repository/local_model_artifact_repository_state_store.h"
#include "local_model/storage/local_model_artifact_store_test_support.h"
#include "local_model/storage/local_model_managed_artifact_store.h"
#include "local_model/storage/local_model_managed_storage.h"

namespace murmurel::testing {

// Three model files of a few kilobytes and the catalog that pins them. A different
// `polishSeed` gives another polish model, and so another catalog.
struct SyntheticModels {
  std::map<LocalModelArtifactKind, std::string> contents;
  LocalModelPinnedCatalog catalog;

  static SyntheticModels make(std::uint32_t polishSeed = 3) {
    SyntheticModels models;
    for (const auto& [kind, seed] : {std::pair{LocalModelArtifactKind::textPolish, polishSeed},
                                     std::pair{LocalModelArtifactKind::speechRecognition, 1u},
                                     std::pair{LocalModelArtifactKind::voiceActivityDetection, 2u}}) {
      models.contents[kind] = patternBytes(3000 + seed * 1000, seed);
      models.catalog.artifacts.push_back(pinOf(models.contents[kind], kind));
    }
    models.catalog.fingerprint = std::string(63, 'f') + static_cast<char>('0' + polishSeed % 10);
    return models;
  }
};

// Serves the catalog's bytes by digest into files without a name, as the downloader
// hands over what it fetched, or whatever a test queued for a kind instead.
class SyntheticModelDownloader final : public LocalModelPinnedArtifactDownloading {
 public:
  LocalModelOwnedDownloadedFile download(std::stop_token, const LocalModelPinnedArtifact& artifact,
                                         const Progress& progress) override {
    std::string content;
    {
      const std::lock_guard lock(mutex_);
      requested.push_back(artifact.kind);
      auto& queue = lies[artifact.kind];
      if (!queue.empty()) {
        content = std::move(queue.front());
        queue.pop_front();
      } else {
        content = served.at(artifact.sha256);
      }
    }
    if (beforeDownload) beforeDownload(artifact);
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "O_TMPFILE in " + folder.string());
    LocalModelStorageOwnedDescriptor descriptor(FileSystem::standard(), fd);
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      throw std::system_error(errno, std::generic_category(), "write");
    }
    if (progress) progress({artifact.byteCount / 2, artifact.byteCount});
    return LocalModelOwnedDownloadedFile(std::move(descriptor));
  }

  void serve(const SyntheticModels& models) {
    for (const auto& artifact : models.catalog.artifacts) served[artifact.sha256] = models.contents.at(artifact.kind);
  }

  std::vector<LocalModelArtifactKind> requests() const {
    const std::lock_guard lock(mutex_);
    return requested;
  }

  std::filesystem::path folder;
  std::map<std::string, std::string> served;
  // Bytes handed out for a kind in place of the pinned ones, one download each.
  std::map<LocalModelArtifactKind, std::deque<std::string>> lies;
  std::function<void(const LocalModelPinnedArtifact&)> beforeDownload;

 private:
  mutable std::mutex mutex_;
  std::vector<LocalModelArtifactKind> requested;
};

// Records what it was asked and deletes nothing.
class RecordingLegacyArtifactCleaner final : public LocalModelLegacyArtifactCleaning {
 public:
  void cleanup(const LocalModelLegacyArtifactCleanupRequest& request) noexcept override {
    requests.push_back(request);
  }
  std::vector<LocalModelLegacyArtifactCleanupRequest> requests;
};

// The candidate operations over one storage, as the repository owns them.
class CandidateRig {
 public:
  CandidateRig(std::shared_ptr<LocalModelManagedStorage> storage, const std::filesystem::path& root,
               LocalModelPinnedCatalog catalog, LocalModelPinnedArtifactDownloading& downloader,
               std::map<LocalModelArtifactKind, std::filesystem::path> legacyURLs = {},
               LocalModelManagedArtifactStoreHooks hooks = {})
      : catalog_(std::move(catalog)),
        legacyURLs_(std::move(legacyURLs)),
        storage_(std::move(storage)),
        artifactStore_(*storage_, root, std::move(hooks)),
        stateStore_(storage_),
        importer_(catalog_, artifactStore_, downloader, recorder(), [this] { ++fullHashes; }),
        candidates({catalog_, legacyURLs_, artifactStore_, stateStore_, importer_, &cleaner, recorder(),
                    [this] { ++fullHashes; }, manifests}) {}

  CandidateRig(const CandidateRig&) = delete;
  CandidateRig& operator=(const CandidateRig&) = delete;

  const LocalModelPinnedCatalog& catalog() const { return catalog_; }
  const LocalModelManagedArtifactStore& artifactStore() const { return artifactStore_; }
  const LocalModelArtifactRepositoryStateStore& stateStore() const { return stateStore_; }

  std::vector<std::pair<LocalModelArtifactKind, LocalModelArtifactTransfer>> progress() const {
    const std::lock_guard lock(progressMutex_);
    return progress_;
  }
  void clearProgress() {
    const std::lock_guard lock(progressMutex_);
    progress_.clear();
  }

  std::atomic<int> fullHashes{0};
  RecordingLegacyArtifactCleaner cleaner;
  std::map<Uuid, LocalModelGenerationManifest> manifests;

 private:
  // Keeps every transfer reported, from whichever thread reports it.
  LocalModelArtifactCandidates::Progress recorder() {
    return [this](LocalModelArtifactKind kind, const LocalModelArtifactTransfer& transfer) {
      const std::lock_guard lock(progressMutex_);
      progress_.emplace_back(kind, transfer);
    };
  }

  const LocalModelPinnedCatalog catalog_;
  const std::map<LocalModelArtifactKind, std::filesystem::path> legacyURLs_;
  std::shared_ptr<LocalModelManagedStorage> storage_;
  LocalModelManagedArtifactStore artifactStore_;
  LocalModelArtifactRepositoryStateStore stateStore_;
  LocalModelArtifactImporter importer_;
  mutable std::mutex progressMutex_;
  std::vector<std::pair<LocalModelArtifactKind, LocalModelArtifactTransfer>> progress_;

 public:
  LocalModelArtifactCandidates candidates;
};

// Requests on a fresh live handle of one generation.
inline LocalModelPreparedCandidate candidateOf(const LocalModelPinnedCatalog& catalog, Uuid id = Uuid::random()) {
  return {{Uuid::random(), 1}, catalog.fingerprint, LocalModelArtifactSetLocation::managed(id), Uuid::random()};
}

// A live handle on a fresh fence, and the generation both are for.
struct LivePhase {
  LocalModelLifecycleGeneration generation{Uuid::random(), 1};
  std::shared_ptr<LocalModelGenerationFence> fence = LocalModelGenerationFence::make(generation);
  std::shared_ptr<LocalModelOperationHandle> operation = LocalModelOperationHandle::make(TaskPool::shared(), fence);
};

inline LocalModelLifecycleActionToken installAction() {
  return LocalModelLifecycleActionToken::make(LocalModelLifecycleActionKind::install, 1);
}

inline LocalModelCandidatePreparationRequest prepareRequest(const LocalModelPreparedCandidate& candidate,
                                                            LocalModelTrustEvidence evidence = {}) {
  const LivePhase phase;
  return {candidate, std::move(evidence), installAction(), phase.generation, phase.fence, phase.operation};
}

// The commit of a candidate the worker was activated on, from `runtimeLocation`.
inline LocalModelCandidateCommitRequest commitRequest(const LocalModelPreparedCandidate& candidate) {
  const LocalModelRuntimeValidation validation{LocalModelTrustSubject::candidate(candidate),
                                               {candidate.managedLocation, {}},
                                               {candidate.catalogFingerprint, candidate.generation, {1, "a", "w"}},
                                               true};
  const LivePhase phase;
  return {*LocalModelCandidateRuntimeValidation::make(candidate, validation), installAction(), phase.generation,
          phase.fence, phase.operation};
}

inline LocalModelCandidateAbandonRequest abandonRequest(const LocalModelPreparedCandidate& candidate) {
  const LivePhase phase;
  return {candidate, phase.generation, phase.fence, phase.operation};
}

}  // namespace murmurel::testing
