// Takes the repository layout of earlier versions ("active.json", "pending.json",
// "generations") over into the repository document, then retires its files.
//
// The document alone carries the migration's progress: write 1 holds the migrated state
// and the record of the files to retire, write 2 the same state without it. A crash
// between the two leaves the record, and the next writable measurement finishes the
// retirement from it. The storage's mutation lock is taken only to read the older
// layout, inside each publish and inside the retirement, never while blobs are hashed.

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "base/cancellation.h"
#include "local_model/repository/local_model_artifact_repository.h"
#include "local_model/repository/local_model_artifact_repository_rules.h"
#include "local_model/storage/local_model_artifact_repository_error.h"
#include "local_model/storage/local_model_managed_storage_error.h"

namespace murmurel {
namespace {

using Error = LocalModelArtifactRepositoryError;

LocalModelRepositoryState withoutRetirement(LocalModelRepositoryState state) {
  state.legacyRetirement.reset();
  return state;
}

}  // namespace

std::optional<LocalModelLegacyRepositorySnapshot> LocalModelArtifactRepository::loadLegacySnapshot() const {
  std::lock_guard lock(storage_->mutationLock());
  return LocalModelManagedStorageLegacyRepository::load(storage_->rootDescriptor());
}

LocalModelRepositoryState LocalModelArtifactRepository::migrateLegacyRepositoryIfNeeded(
    std::stop_token token, LocalModelOperationHandle& operation) {
  const auto stored = stateStore_->loadIfPresent();
  if (!stored) return migrateLegacyRepository(token, operation);
  return migrateLegacyRepository(token, *stored, operation);
}

LocalModelRepositoryState LocalModelArtifactRepository::migrateLegacyRepository(std::stop_token token,
                                                                                LocalModelOperationHandle& operation) {
  const auto snapshot = loadLegacySnapshot();
  if (!snapshot) return LocalModelRepositoryState{};

  LocalModelRepositoryState initial;
  initial.active = snapshot->active;
  initial.pending = snapshot->pending;
  initial.legacyRetirement = snapshot->retirement;
  const LocalModelRepositoryState verified = stateByFullyVerifyingActive(token, initial, operation);
  validateState(verified);
  publishMigrationState(verified, operation);
  // Retiring is safe only once the document that replaces the old files is durable and
  // reads back as written.
  const auto readBack = stateStore_->loadIfPresent();
  if (!readBack || !(*readBack == verified)) throw LocalModelManagedStorageError::incompleteTransaction();
  beforeLegacyRetirement_();
  storage_->retireLegacyRepositoryMetadata(snapshot->retirement);
  const auto migrated = withoutRetirement(verified);
  publishMigrationState(migrated, operation);
  return migrated;
}

LocalModelRepositoryState LocalModelArtifactRepository::migrateLegacyRepository(
    std::stop_token token, const LocalModelRepositoryState& current, LocalModelOperationHandle& operation) {
  validateState(current);
  if (current.legacyRetirement) {
    // An earlier migration stopped after its first write: finish its retirement.
    beforeLegacyRetirement_();
    storage_->retireLegacyRepositoryMetadata(*current.legacyRetirement);
    const auto finished = withoutRetirement(current);
    publishMigrationState(finished, operation);
    return finished;
  }

  std::optional<LocalModelLegacyRepositorySnapshot> snapshot;
  try {
    snapshot = loadLegacySnapshot();
  } catch (...) {
    // The stored document is authoritative; older files that cannot be read now are
    // left for a later run.
    return current;
  }
  if (!snapshot) return current;

  // Older files beside a document: the document wins, the files are only retired.
  auto verified = stateByFullyVerifyingActive(token, current, operation);
  verified.legacyRetirement = snapshot->retirement;
  publishMigrationState(verified, operation);
  beforeLegacyRetirement_();
  storage_->retireLegacyRepositoryMetadata(snapshot->retirement);
  const auto migrated = withoutRetirement(verified);
  publishMigrationState(migrated, operation);
  return migrated;
}

LocalModelRepositoryState LocalModelArtifactRepository::stateByFullyVerifyingActive(
    std::stop_token token, LocalModelRepositoryState state, const LocalModelOperationHandle& operation) const {
  if (!state.active || state.active->catalogFingerprint != catalog_.fingerprint) return state;
  for (const auto kind : kLocalModelRequiredArtifactKinds) {
    const auto pinned = catalog_.artifact(kind);
    const auto entry = state.active->artifact(kind);
    if (!pinned || !entry || entry->sha256 != pinned->sha256) return state;
  }

  LocalModelGenerationManifest manifest;
  manifest.version = kLocalModelRepositoryStateVersion;
  manifest.generationID = state.active->generationID;
  manifest.catalogFingerprint = state.active->catalogFingerprint;
  for (const auto kind : kLocalModelRequiredArtifactKinds) {
    const auto pinned = catalog_.artifact(kind);
    if (!pinned) throw LocalModelArtifactRepositoryException(Error::integrityFailure);
    const std::string name = LocalModelManagedArtifactStore::finalName(*pinned);
    const auto blob = artifactStore_->openArtifactIfPresent(name, true);
    if (!blob) throw LocalModelArtifactRepositoryException(Error::integrityFailure);
    (void)artifactStore_->validatedMetadata(blob->rawValue(), true);
    const std::string digest = artifactStore_->hash(token, blob->rawValue(), operation);
    afterFullHash_();
    // The identity is taken after the hash, and the name must still lead to this file.
    const struct stat opened = artifactStore_->validatedMetadata(blob->rawValue(), true);
    const struct stat named = artifactStore_->metadataForName(name);
    LocalModelManagedArtifactStore::validateMetadata(named, true);
    if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
      throw LocalModelManagedStorageError::pathIdentityChanged();
    }
    if (digest != pinned->sha256) throw LocalModelArtifactRepositoryException(Error::integrityFailure);
    manifest.artifacts[std::string(localModelArtifactKindKey(kind))] =
        LocalModelManifestArtifact{digest,
                                   static_cast<std::uint64_t>(opened.st_dev),
                                   static_cast<std::uint64_t>(opened.st_ino),
                                   static_cast<std::int64_t>(opened.st_size),
                                   opened.st_ctim.tv_sec,
                                   opened.st_ctim.tv_nsec};
  }
  state.active = std::move(manifest);
  std::sort(state.retiredArtifactSHA256.begin(), state.retiredArtifactSHA256.end());
  return state;
}

void LocalModelArtifactRepository::publishMigrationState(const LocalModelRepositoryState& state,
                                                         LocalModelOperationHandle& operation) {
  // Each write needs a permit of its own; the measurement's handle issues one child per
  // write, and each child is done once its write is.
  const auto child = operation.makeCommitChild();
  if (!child) throw CancellationError();
  const std::string& fingerprint = state.active    ? state.active->catalogFingerprint
                                   : state.pending ? state.pending->catalogFingerprint
                                                   : catalog_.fingerprint;
  try {
    stateStore_->publish(state, *child, fingerprint);
  } catch (...) {
    child->markQuiescent();
    throw;
  }
  child->markQuiescent();
}

}  // namespace murmurel
