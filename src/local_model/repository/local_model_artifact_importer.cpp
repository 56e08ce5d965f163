/*
 * Implements the importer declared in the header. preflightDiskCapacity measures each pinned
 * artifact through the managed store and adds up the bytes that still have to be fetched.
 * downloadAndImport and importLegacyArtifact both go through importOnce and differ only in the
 * SourceOpener that supplies the bytes to stage. importOnce runs a fixed order: mutation check,
 * then reuse or removal of the published blob, then staging, validation, an identity recheck and
 * publish, and it removes its staging entry on any failure. All mutable state lives in the
 * borrowed store and downloader, and every method is const.
 */
#include "local_model/repository/local_model_artifact_importer.h"

#include <sys/stat.h>

#include <limits>
#include <utility>

#include "local_model/repository/local_model_artifact_repository_rules.h"
#include "local_model/storage/local_model_artifact_repository_error.h"
#include "local_model/storage/local_model_managed_storage_error.h"
#include "local_model/vocabulary/local_model_lifecycle_failure.h"

namespace murmurel {
namespace {

// Adds two sizes without wrapping: on overflow the result stays at the int64 maximum, so a huge
// byte count makes the disk check fail instead of turning negative and passing. For example, max +
// 1 yields max.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::int64_t>::max();
  return sum;
}

}  // namespace

LocalModelArtifactImporter::LocalModelArtifactImporter(LocalModelPinnedCatalog catalog,
                                                       const LocalModelManagedArtifactStore& artifactStore,
                                                       LocalModelPinnedArtifactDownloading& downloader,
                                                       Progress progress, std::function<void()> afterFullHash)
    : catalog_(std::move(catalog)),
      artifactStore_(artifactStore),
      downloader_(downloader),
      progress_(std::move(progress)),
      afterFullHash_(std::move(afterFullHash)) {}

std::map<LocalModelArtifactKind, LocalModelArtifactFileIdentity> LocalModelArtifactImporter::preflightDiskCapacity(
    std::stop_token token, const std::optional<LocalModelGenerationManifest>& activeManifest,
    const LocalModelOperationHandle& operation) const {
  std::map<LocalModelArtifactKind, LocalModelArtifactFileIdentity> reusable;
  std::int64_t required = 0;
  for (const auto& artifact : catalog_.artifacts) {
    std::optional<LocalModelArtifactFileIdentity> expected;
    if (activeManifest) {
      // Passing the identity the active manifest recorded lets the store skip rehashing an
      // unchanged blob. Without an active manifest, every blob is measured with no expectation.
      if (const auto entry = activeManifest->artifact(artifact.kind)) expected = entry->identity();
    }
    const auto measured = artifactStore_.measure(token, artifact, expected, operation, afterFullHash_);
    // Any blob found is returned, even one that fails the pin check, so the caller sees what sits
    // under each name.
    if (measured) reusable[artifact.kind] = *measured;
    // Only a missing or non-matching blob counts toward the space needed. For example, with pins
    // of 4000, 5000 and 6000 bytes where only the 6000-byte one is already pinned, 9000 bytes plus
    // the margin are required.
    if (!measured || !LocalModelArtifactRepositoryRules::isPinnedFile(*measured, artifact)) {
      required = saturatingAdd(required, artifact.byteCount);
    }
  }
  const std::int64_t available = artifactStore_.availableCapacity();
  const std::int64_t needed = saturatingAdd(required, kLocalModelDiskMarginBytes);
  // The exception carries the needed total (margin included) and the reported free space, in that
  // order.
  if (available < needed) throw LocalModelInsufficientDiskException({needed, available});
  return reusable;
}

LocalModelArtifactFileIdentity LocalModelArtifactImporter::downloadAndImport(
    std::stop_token token, const LocalModelPinnedArtifact& artifact, const Uuid& candidateID,
    const std::shared_ptr<LocalModelOperationHandle>& operation) const {
  // Progress may arrive on any thread and after the operation ended; only a live
  // operation's transfers reach the listener, and never under the handle's lock.
  const std::weak_ptr<LocalModelOperationHandle> weakOperation = operation;
  const auto kind = artifact.kind;
  // The kind and the listener are captured by value, so the callback does not depend on this
  // importer or on the artifact reference while the download runs.
  const auto progress = progress_;
  const LocalModelPinnedArtifactDownloading::Progress forward = [weakOperation, kind,
                                                                 progress](const LocalModelArtifactTransfer& transfer) {
    // Locking the weak pointer on each report means a finished or cancelled operation simply drops
    // the report, and the strong reference lasts only for this call.
    const auto live = weakOperation.lock();
    if (!live || !live->isActive() || !progress) return;
    progress(kind, transfer);
  };

  // Downloads are counted from 1. Each iteration fetches fresh bytes, and an attempt's downloaded
  // file goes out of scope when that iteration fails verification.
  for (int download = 1;; ++download) {
    // The downloader retries on its own; its failure ends the import.
    const LocalModelOwnedDownloadedFile downloaded = downloader_.download(token, artifact, forward);
    try {
      // Only repository exceptions are caught and retried; a download, storage or cancellation
      // error leaves the loop at once. The opener hands out the downloaded descriptor, and
      // importOnce calls it only after finding no pinned blob to keep, although the download has
      // already happened by then.
      return importOnce(token, artifact, candidateID, *operation,
                        [&]() -> const LocalModelStorageOwnedDescriptor& { return downloaded.descriptor(); });
    } catch (const LocalModelArtifactRepositoryException&) {
      // Bytes that were not the pinned file: fetch them again, up to the limit.
      if (download >= kLocalModelDownloadAttempts) throw;
    }
  }
}

LocalModelArtifactFileIdentity LocalModelArtifactImporter::importOnce(
    std::stop_token token, const LocalModelPinnedArtifact& artifact, const Uuid& candidateID,
    const LocalModelOperationHandle& operation, const SourceOpener& openSource) const {
  // This check comes before any measuring or removal, so a store without the mutation lease
  // changes nothing. In downloadAndImport the download has already been made by this point.
  if (!artifactStore_.allowsMutation()) throw LocalModelManagedStorageError::mutationLeaseUnavailable();

  // A blob already published under the pin's name is re-measured in full; the pinned
  // file is kept, anything else under that name goes.
  if (const auto existing = artifactStore_.measure(token, artifact, std::nullopt, operation, afterFullHash_)) {
    // Keeping the blob returns without calling openSource, which is how importLegacyArtifact can
    // tell that a kept blob never read its source.
    if (LocalModelArtifactRepositoryRules::isPinnedFile(*existing, artifact)) return *existing;
    artifactStore_.removeArtifact(artifact.sha256);
  }

  // The staging name is built from the pin's hash and the candidate ID.
  const std::string stagingName = LocalModelManagedArtifactStore::stagingName(artifact.sha256, candidateID);
  // A leftover entry under that name from an earlier attempt is removed before the copy, so the
  // copy starts from nothing.
  artifactStore_.removeEntryIfPresent(stagingName, false);
  // The source is opened only here, after the reuse check and the staging cleanup.
  const LocalModelStorageOwnedDescriptor& source = openSource();
  const std::string finalName = LocalModelManagedArtifactStore::finalName(artifact);
  try {
    artifactStore_.cloneOrCopy(token, source, stagingName, operation);
    // The staged copy is reopened by name. A missing entry is raised as unsafeArtifact, a
    // repository error that downloadAndImport answers with a fresh download.
    const auto staged = artifactStore_.openArtifactIfPresent(stagingName, false);
    if (!staged) throw LocalModelArtifactRepositoryException(LocalModelArtifactRepositoryError::unsafeArtifact);
    artifactStore_.prepareStagedArtifact(*staged);
    // The digest returned by validation is reused for the published identity, so the file is not
    // hashed again.
    const std::string digest = artifactStore_.validateStagedArtifact(token, *staged, artifact, operation, afterFullHash_);
    const struct stat opened = artifactStore_.validatedMetadata(staged->rawValue(), true);
    const struct stat named = artifactStore_.metadataForName(stagingName);
    LocalModelManagedArtifactStore::validateMetadata(named, true);
    // Validation ran on the opened descriptor. Comparing its device and inode with what the
    // staging name now resolves to makes sure the name still points at the verified file before it
    // is renamed into place.
    if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
      throw LocalModelManagedStorageError::pathIdentityChanged();
    }
    artifactStore_.publish(stagingName, finalName);
    // The identity is read from the still-open staged descriptor, which after the rename is the
    // published blob.
    return artifactStore_.publishedIdentity(*staged, finalName, digest);
  } catch (...) {
    // The attempt's own failure is the one to report.
    try {
      artifactStore_.removeEntryIfPresent(stagingName, false);
    } catch (...) {
    }
    throw;
  }
}

LocalModelArtifactFileIdentity LocalModelArtifactImporter::importLegacyArtifact(
    std::stop_token token, const LocalModelPinnedArtifact& artifact, const Uuid& candidateID,
    const LocalModelOperationHandle& operation, const std::filesystem::path& legacyFile,
    std::optional<LocalModelArtifactFileIdentity>* verifiedSource) const {
  std::optional<LocalModelStorageOwnedDescriptor> source;
  struct stat before {};
  // The opener records the legacy file's status right after opening it. If the reuse check keeps
  // an existing blob, the opener never runs and source stays empty.
  auto imported = importOnce(token, artifact, candidateID, operation, [&]() -> const LocalModelStorageOwnedDescriptor& {
    source.emplace(artifactStore_.openExternalSource(legacyFile));
    // A failed fstat leaves before zeroed, and its st_ino of zero later marks the snapshot as
    // unusable.
    if (::fstat(source->rawValue(), &before) != 0) before = {};
    return *source;
  });
  if (verifiedSource == nullptr) return imported;
  // The output is cleared first, so a caller never keeps a value from an earlier call when
  // verification is not possible.
  verifiedSource->reset();
  // A blob kept as it was proves nothing about the older file: it was not read.
  struct stat after {};
  // Without an opened source or a usable first snapshot there is nothing to compare, so the import
  // stands but the older file is not declared verified.
  if (!source || before.st_ino == 0 || ::fstat(source->rawValue(), &after) != 0) return imported;
  // Any change in device, inode, size, change time or modification time between opening and the
  // end of the import means the verified copy may not match the file now on disk.
  const bool unchanged = before.st_dev == after.st_dev && before.st_ino == after.st_ino &&
                         before.st_size == after.st_size && before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
                         before.st_ctim.tv_nsec == after.st_ctim.tv_nsec &&
                         before.st_mtim.tv_sec == after.st_mtim.tv_sec && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
  // The size must also equal the pin's byte count. The identity then pairs the older file's status
  // with the pin's digest, since its bytes were just verified against that digest.
  if (unchanged && after.st_size == artifact.byteCount) {
    *verifiedSource = LocalModelArtifactFileIdentity{static_cast<std::uint64_t>(after.st_dev),
                                                     static_cast<std::uint64_t>(after.st_ino),
                                                     static_cast<std::int64_t>(after.st_size),
                                                     artifact.sha256,
                                                     after.st_ctim.tv_sec,
                                                     after.st_ctim.tv_nsec};
  }
  return imported;
}

void LocalModelArtifactImporter::cleanupArtifactHashes(const std::set<std::string>& hashes) const {
  // std::set iterates in ascending order, and an exception from one removal leaves the later
  // hashes in place.
  for (const auto& hash : hashes) artifactStore_.removeArtifact(hash);
}

void LocalModelArtifactImporter::cleanupPendingCandidate(const LocalModelPendingCandidate& pending,
                                                         const std::optional<LocalModelGenerationManifest>& preserving,
                                                         bool removePublishedArtifacts) const {
  // Staging is removed in every case, before the flag is looked at.
  artifactStore_.removeCandidateStaging(pending.generationID, pending.artifactSHA256);
  // An empty hash list returns here with nothing more to remove.
  if (!removePublishedArtifacts || pending.artifactSHA256.empty()) return;
  std::set<std::string> hashes(pending.artifactSHA256.begin(), pending.artifactSHA256.end());
  if (preserving) {
    // Hashes that the preserving manifest uses are dropped from the removal set, so a blob shared
    // with that generation survives. For example, pending {A, B} with preserving using A removes
    // only B.
    for (const auto& hash : LocalModelArtifactRepositoryRules::hashesOf(*preserving)) hashes.erase(hash);
  }
  cleanupArtifactHashes(hashes);
}

}  // namespace murmurel
