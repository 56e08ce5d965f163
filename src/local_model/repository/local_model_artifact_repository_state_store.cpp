#include "local_model/repository/local_model_artifact_repository_state_store.h"

#include <utility>

#include "base/cancellation.h"
#include "base/uuid.h"
#include "local_model/storage/local_model_managed_storage_error.h"
#include "local_model/storage/local_model_managed_storage_transaction.h"

namespace murmurel {

LocalModelArtifactRepositoryStateStore::LocalModelArtifactRepositoryStateStore(
    std::shared_ptr<LocalModelManagedStorage> storage)
    : storage_(std::move(storage)) {}

std::optional<LocalModelRepositoryState> LocalModelArtifactRepositoryStateStore::loadIfPresent() const {
  return withStateTransaction(
      storage_, [](LocalModelManagedStorageTransaction& transaction) -> std::optional<LocalModelRepositoryState> {
        const auto bytes = transaction.readStateFile(LocalModelManagedStateFile::artifactRepository);
        if (!bytes) return std::nullopt;
        auto state = decodeLocalModelRepositoryDocument<LocalModelRepositoryState>(*bytes);
        if (state.version != kLocalModelRepositoryStateVersion) throw LocalModelManagedStorageError::malformedState();
        return state;
      });
}

LocalModelRepositoryState LocalModelArtifactRepositoryStateStore::load() const {
  if (auto state = loadIfPresent()) return std::move(*state);
  return LocalModelRepositoryState{};
}

void LocalModelArtifactRepositoryStateStore::publish(const LocalModelRepositoryState& state,
                                                     LocalModelOperationHandle& operation,
                                                     const std::string& catalogFingerprint) const {
  // Encoding fails before anything is locked or staged.
  const std::string bytes = encodeLocalModelRepositoryDocument(state);
  withStateTransaction(storage_, [&](LocalModelManagedStorageTransaction& transaction) {
    const LocalModelStorageOperationID operationID{Uuid::random()};
    const LocalModelStateCommitAuthority authority{operation.generation(), catalogFingerprint};
    // Nothing is staged when this throws, so there is nothing to discard.
    const auto staged =
        transaction.stageStateFile(LocalModelManagedStateFile::artifactRepository, bytes, operationID, authority);
    try {
      transaction.prepareStateFilePublish(*staged);
      const auto permit = transaction.issueCommitPermit(*staged, operation);
      if (!permit) throw CancellationError{};
      if (!transaction.publishStateFile(*staged, *permit)) throw CancellationError{};
    } catch (...) {
      // The write's own failure is the one to report; the discard only proves the
      // previous document is still canonical.
      try {
        transaction.discardStateFile(*staged);
      } catch (...) {
      }
      throw;
    }
    // Already published: a failure here has poisoned the storage, and a discard would
    // have nothing left to undo.
    transaction.validatePublishedStateFile(*staged);
  });
}

}  // namespace murmurel
