#pragma once

// How the model repository moves bytes into its blob store and out again: the free-space
// check before a candidate is prepared, the download and import of one pinned file, and
// the removal of blobs and of a candidate's leftovers. Nothing here writes the
// repository document; the repository publishes what these calls produced.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "base/uuid.h"
#include "local_model/repository/local_model_artifact_repository_types.h"
#include "local_model/storage/local_model_managed_artifact_store.h"
#include "local_model/storage/local_model_repository_state.h"
#include "local_model/vocabulary/local_model_operation_handle.h"
#include "local_model/vocabulary/local_model_pinned_catalog.h"

namespace murmurel {

// The free space kept beyond the missing model files, so that an install never fills
// the volume.
inline constexpr std::int64_t kLocalModelDiskMarginBytes = 268'435'456;

// A download is tried at most this many times when its bytes fail verification.
inline constexpr int kLocalModelDownloadAttempts = 3;

class LocalModelArtifactImporter {
 public:
  using Progress = std::function<void(LocalModelArtifactKind, const LocalModelArtifactTransfer&)>;

  // The store and the downloader are borrowed: their owner, the repository, keeps them
  // for as long as this object.
  LocalModelArtifactImporter(LocalModelPinnedCatalog catalog, const LocalModelManagedArtifactStore& artifactStore,
                             LocalModelPinnedArtifactDownloading& downloader, Progress progress,
                             std::function<void()> afterFullHash);

  // The published blob of every pinned artifact that has one (matching or not), once the
  // volume has room for the missing ones plus the margin; otherwise
  // LocalModelInsufficientDiskException with the room needed (margin included) and the
  // room there is. Blobs the active manifest recorded are not hashed again when unchanged.
  std::map<LocalModelArtifactKind, LocalModelArtifactFileIdentity> preflightDiskCapacity(
      std::stop_token token, const std::optional<LocalModelGenerationManifest>& activeManifest,
      const LocalModelOperationHandle& operation) const;

  // Downloads the artifact and publishes it as a blob, or keeps the blob already
  // published when it is the pinned file. Bytes that fail verification (any repository
  // error) are downloaded again, at most three downloads in all; a download error, a
  // storage error or a cancellation ends the import at once. A failed attempt leaves no
  // staged copy behind.
  LocalModelArtifactFileIdentity downloadAndImport(std::stop_token token, const LocalModelPinnedArtifact& artifact,
                                                   const Uuid& candidateID,
                                                   const std::shared_ptr<LocalModelOperationHandle>& operation) const;

  // Publishes the model file of an older version at `legacyFile` as the artifact's blob,
  // or keeps the blob already published when it is the pinned file (one that is not goes
  // first). The file is checked before it is opened (unsafeArtifact) and verified in
  // full once staged (integrityFailure); a failure leaves no staged copy behind. When its
  // bytes were copied and verified and its status did not move meanwhile, `verifiedSource`
  // (if given) receives the older file's device, inode, size and change time with the
  // pin's digest: the file that may later be removed from the older location.
  LocalModelArtifactFileIdentity importLegacyArtifact(
      std::stop_token token, const LocalModelPinnedArtifact& artifact, const Uuid& candidateID,
      const LocalModelOperationHandle& operation, const std::filesystem::path& legacyFile,
      std::optional<LocalModelArtifactFileIdentity>* verifiedSource = nullptr) const;

  // Removes the published blobs of each hash, in ascending order; the first failure stops.
  void cleanupArtifactHashes(const std::set<std::string>& hashes) const;

  // Removes the candidate's staged copies and, when asked, the blobs it published that
  // `preserving` does not use.
  void cleanupPendingCandidate(const LocalModelPendingCandidate& pending,
                               const std::optional<LocalModelGenerationManifest>& preserving,
                               bool removePublishedArtifacts) const;

 private:
  using SourceOpener = std::function<const LocalModelStorageOwnedDescriptor&()>;

  // Stages what `openSource` opens (once the pinned blob proved absent), verifies and
  // publishes it.
  LocalModelArtifactFileIdentity importOnce(std::stop_token token, const LocalModelPinnedArtifact& artifact,
                                            const Uuid& candidateID, const LocalModelOperationHandle& operation,
                                            const SourceOpener& openSource) const;

  const LocalModelPinnedCatalog catalog_;
  const LocalModelManagedArtifactStore& artifactStore_;
  LocalModelPinnedArtifactDownloading& downloader_;
  const Progress progress_;
  const std::function<void()> afterFullHash_;
};

}  // namespace murmurel
