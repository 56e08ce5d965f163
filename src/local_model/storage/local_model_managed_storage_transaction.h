#pragma once

#include <pthread.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "local_model/storage/local_model_managed_storage.h"
#include "local_model/storage/local_model_state_records.h"
#include "local_model/vocabulary/local_model_operation_handle.h"

namespace murmurel {

// The scope of state-file work on one storage handle: it holds the handle's
// mutationLock from start to end, and it may be used only on the thread that opened it
// and only while its scope lasts (inactiveTransaction otherwise).
//
// One write goes: stageStateFile, prepareStateFilePublish, a permit from the caller's
// operation (issueCommitPermit), publishStateFile, validatePublishedStateFile; without a
// permit, after a false publish, or when a step after staging throws, the caller calls
// discardStateFile before the scope ends. A failure that leaves the outcome of a write
// unknown poisons the storage handle: from then on it refuses every read and write of
// state files until the managed root is opened again.
class LocalModelManagedStorageTransaction : public std::enable_shared_from_this<LocalModelManagedStorageTransaction> {
 public:
  using StagedFile = LocalModelStagedStateFile;

  LocalModelManagedStorageTransaction(const LocalModelManagedStorageTransaction&) = delete;
  LocalModelManagedStorageTransaction& operator=(const LocalModelManagedStorageTransaction&) = delete;

  // Runs `body` with a new transaction under the storage's mutationLock; the body's
  // result or exception passes through. The transaction is inactive once this returns.
  template <typename Body>
  static auto run(std::shared_ptr<LocalModelManagedStorage> storage, Body&& body)
      -> std::invoke_result_t<Body, LocalModelManagedStorageTransaction&>;

  const std::shared_ptr<LocalModelManagedStorage>& storage() const { return storage_; }

  // The value of a state file, or nothing when it was never written. A read-only
  // handle reads too.
  std::optional<std::string> readStateFile(LocalModelManagedStateFile file);
  // The operation's one permit for this staged write, or nothing when the operation
  // refuses it (cancelled, quiescent, already issued, another generation).
  std::optional<LocalModelCommitPermit> issueCommitPermit(const StagedFile& staged,
                                                          LocalModelOperationHandle& operation);
  // At most kLocalModelStatePayloadByteLimit bytes.
  std::shared_ptr<StagedFile> stageStateFile(LocalModelManagedStateFile file, std::string_view data,
                                             LocalModelStorageOperationID operationID,
                                             LocalModelStateCommitAuthority authority);
  void prepareStateFilePublish(StagedFile& staged);
  // False when the permit does not match: nothing was written and nothing is poisoned.
  bool publishStateFile(StagedFile& staged, const LocalModelCommitPermit& permit);
  void validatePublishedStateFile(StagedFile& staged);
  // Proves that a write that did not happen left the old value in place; does nothing
  // for a published one.
  void discardStateFile(StagedFile& staged);

 private:
  explicit LocalModelManagedStorageTransaction(std::shared_ptr<LocalModelManagedStorage> storage)
      : storage_(std::move(storage)), ownerThread_(pthread_self()) {}

  void deactivate();
  // inactiveTransaction unless called on the owner thread while active.
  void check() const;

  const std::shared_ptr<LocalModelManagedStorage> storage_;
  // A leaf: taken inside the storage's mutationLock() while the transaction runs.
  mutable std::mutex stateLock_;
  const pthread_t ownerThread_;
  bool active_ = true;
};

// The storage's state transaction scope; see LocalModelManagedStorageTransaction.
template <typename Body>
auto withStateTransaction(std::shared_ptr<LocalModelManagedStorage> storage, Body&& body) {
  return LocalModelManagedStorageTransaction::run(std::move(storage), std::forward<Body>(body));
}

template <typename Body>
auto LocalModelManagedStorageTransaction::run(std::shared_ptr<LocalModelManagedStorage> storage, Body&& body)
    -> std::invoke_result_t<Body, LocalModelManagedStorageTransaction&> {
  std::lock_guard mutation(storage->mutationLock());
  std::shared_ptr<LocalModelManagedStorageTransaction> transaction(
      new LocalModelManagedStorageTransaction(std::move(storage)));
  struct Deactivation {
    LocalModelManagedStorageTransaction& transaction;
    ~Deactivation() { transaction.deactivate(); }
  } deactivation{*transaction};
  return std::forward<Body>(body)(*transaction);
}

}  // namespace murmurel
