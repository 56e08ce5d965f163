#pragma once

// The one reader and writer of the repository document "artifact-repository.json". It
// turns the document into bytes and back and drives the storage's crash-safe state-file
// commit for it; what the document may contain is the repository's business, checked
// before it calls publish.

#include <memory>
#include <optional>
#include <string>

#include "local_model/storage/local_model_managed_storage.h"
#include "local_model/storage/local_model_repository_state.h"
#include "local_model/vocabulary/local_model_operation_handle.h"

namespace murmurel {

class LocalModelArtifactRepositoryStateStore {
 public:
  explicit LocalModelArtifactRepositoryStateStore(std::shared_ptr<LocalModelManagedStorage> storage);

  LocalModelArtifactRepositoryStateStore(const LocalModelArtifactRepositoryStateStore&) = delete;
  LocalModelArtifactRepositoryStateStore& operator=(const LocalModelArtifactRepositoryStateStore&) = delete;

  // The stored document, or nothing when the file was never written. Throws the
  // decoder's json::JsonShapeError for bytes that are no document, malformedState for
  // a version other than 2, and the storage's errors unchanged.
  std::optional<LocalModelRepositoryState> loadIfPresent() const;

  // The stored document, or the empty one (built here, never written).
  LocalModelRepositoryState load() const;

  // Makes `state` the durable content of the file under the operation's one commit
  // permit, recording `catalogFingerprint` as the write's authority. CancellationError
  // when the operation refuses its permit or the permit no longer matches; the previous
  // document then stays. A failure validating the published file poisons the storage.
  void publish(const LocalModelRepositoryState& state, LocalModelOperationHandle& operation,
               const std::string& catalogFingerprint) const;

  const std::shared_ptr<LocalModelManagedStorage>& storage() const { return storage_; }

 private:
  const std::shared_ptr<LocalModelManagedStorage> storage_;
};

}  // namespace murmurel
