/*
 * Routes each public transaction method through check(), which requires the owner thread and a
 * still-active scope, and then through a short-lived StateCommit over the storage handle.
 * StateCommit adds lease and poison refusals, fault-injection points and root-lock scoping around
 * the LocalModelStateCommitPOSIX disk steps. Staging and publishing take the state root lock
 * exclusively, while reads take it shared. After staging, a throw from a wrapped step marks the
 * staged file uncertain and poisons the storage, so later reads, stages and publishes throw
 * incompleteTransaction. The staged file's published flag gates the phases: prepare and publish
 * need it false, validatePublished needs it true, and discard skips published files.
 */
#include "local_model/storage/local_model_managed_storage_transaction.h"

#include <shared_mutex>

#include "local_model/storage/local_model_managed_storage_error.h"
#include "local_model/storage/local_model_managed_storage_posix.h"
#include "local_model/storage/local_model_state_commit.h"
#include "local_model/storage/local_model_state_root_lock.h"

namespace murmurel {

using Error = LocalModelManagedStorageError;
using Fault = LocalModelStorageFaultPoint;
using Commit = LocalModelStateCommitPOSIX;

namespace {

// The storage's own steps behind each transaction operation: refusals, fault points and
// poisoning around the disk steps.
class StateCommit {
 public:
  // Holds only a reference, and each transaction method builds a fresh one, so no state survives
  // between calls except what lives in the storage and the staged file.
  explicit StateCommit(LocalModelManagedStorage& storage) : storage_(storage) {}

  std::shared_ptr<LocalModelStagedStateFile> stage(LocalModelManagedStateFile file, std::string_view data,
                                                   LocalModelStorageOperationID operationID,
                                                   LocalModelStateCommitAuthority authority) {
    requireMutation();
    // Poison is checked before the size limit, so a poisoned handle reports incompleteTransaction
    // even for an oversized payload.
    if (storage_.stateIsPoisoned()) throw Error::incompleteTransaction();
    // Oversized data is refused before any fault point or disk step, and staging is not wrapped in
    // poisoningOnFailure, so this and any other staging failure leaves the storage unpoisoned.
    if (data.size() > kLocalModelStatePayloadByteLimit) throw Error::malformedState();
    fault(Fault::stagedWrite);
    const LocalModelStateStageRequest request{file, std::string(data), operationID, std::move(authority)};
    // Exclusive for the whole stage call, including its fault callbacks, so shared readers of the
    // same root wait until staging finishes.
    const std::unique_lock protection(LocalModelStateRootLock::of(storage_.stateDescriptor()));
    // The three lambdas are hooks that stageStateFile calls at its own internal points; an
    // injected throw from them leaves stage unpoisoned.
    return Commit::stageStateFile(
        request, storage_.serial(), storage_.stateDescriptor(), [&] { fault(Fault::inactiveEnvelopeProtection); },
        [&] { fault(Fault::stagedFileSync); }, [&] { fault(Fault::mutationEnvelopeRestoreSync); });
  }

  void prepare(LocalModelStagedStateFile& staged) {
    requireLiveStaged(staged, false);
    poisoningOnFailure(staged, [&] { Commit::validateStagedStateFile(staged, storage_.stateDescriptor()); });
    // Runs only after validation passed and outside the wrapper, so a failure injected here does
    // not poison the storage.
    fault(Fault::commitPreparation);
  }

  bool publish(LocalModelStagedStateFile& staged, const LocalModelCommitPermit& permit) {
    requireLiveStaged(staged, false);
    bool published = false;
    // The permit-consumption fault sits inside the wrapper, so a failure injected there poisons
    // the storage even though nothing has been written yet.
    poisoningOnFailure(staged, [&] {
      fault(Fault::commitPermitConsumption);
      // The lock covers only publishStateFile and is released before the selector paths are
      // checked.
      const std::unique_lock protection(LocalModelStateRootLock::of(storage_.stateDescriptor()));
      published = Commit::publishStateFile(
          staged, permit, storage_.stateDescriptor(), [&] { fault(Fault::authorizedEnvelopeSync); },
          [&] { fault(Fault::mutationEnvelopeRestoreSync); });
    });
    // A refused permit leaves the file unpublished, certain and unpoisoned, so the caller can
    // still discard it.
    if (!published) return false;
    poisoningOnFailure(staged, [&] { Commit::validateSelectorPaths(staged, storage_.stateDescriptor()); });
    // Set only after the selector check passes; a failed check leaves the file unpublished but
    // uncertain, which makes a later discard throw.
    staged.markPublished();
    return true;
  }

  void validatePublished(LocalModelStagedStateFile& staged) {
    requireLiveStaged(staged, true);
    poisoningOnFailure(staged, [&] { Commit::validatePublishedStateFile(staged, storage_.stateDescriptor()); });
  }

  void discard(LocalModelStagedStateFile& staged) {
    requireMutation();
    // A file from another storage serial, or one already published, is left alone without error;
    // poison is not checked, so discard still runs on a poisoned handle.
    if (!staged.isStagedBy(storage_.serial()) || staged.published()) return;
    const auto& state = storage_.stateDescriptor();
    poisoningOnFailure(staged, [&] { Commit::validateStagedStateFile(staged, state); });
    // Covers both a failure just above and an uncertainty left by an earlier failed prepare or
    // publish: the old value cannot be proven, so discard refuses.
    if (staged.uncertain()) throw Error::incompleteTransaction();
    // This check and the envelope check after it are not wrapped, so their failures throw without
    // marking the file uncertain or poisoning. The envelope result is discarded, and only a throw
    // matters.
    Commit::validateSelectorPaths(staged, state);
    (void)LocalModelManagedStoragePOSIX::validateEnvelope(staged.current(), LocalModelStateEnvelopeDigest::canonical,
                                                          staged.file(), staged.layout(), staged.currentEnvelope(),
                                                          0700, true);
  }

 private:
  void requireMutation() const {
    if (!storage_.allowsMutation()) throw Error::mutationLeaseUnavailable();
  }

  void requireLiveStaged(const LocalModelStagedStateFile& staged, bool published) const {
    requireMutation();
    if (storage_.stateIsPoisoned()) throw Error::incompleteTransaction();
    // The expected phase must match: for example, prepare on an already published file throws
    // malformedState.
    if (!staged.isStagedBy(storage_.serial()) || staged.published() != published) throw Error::malformedState();
  }

  void fault(Fault point) const { storage_.faultInjector().check(point); }

  // After staging, a failure leaves it open whether the write happened: the staged file
  // is uncertain and the storage refuses further state work until it is opened again.
  template <typename Step>
  void poisoningOnFailure(LocalModelStagedStateFile& staged, Step step) {
    try {
      step();
    } catch (...) {
      // Marking comes before poisoning, and the same exception is rethrown unchanged.
      staged.markUncertain();
      storage_.poisonState();
      throw;
    }
  }

  LocalModelManagedStorage& storage_;
};

}  // namespace

void LocalModelManagedStorageTransaction::deactivate() {
  // stateLock_ makes the flag change visible to check() calls from other threads.
  const std::lock_guard guard(stateLock_);
  active_ = false;
}

void LocalModelManagedStorageTransaction::check() const {
  const std::lock_guard guard(stateLock_);
  // pthread_equal returns zero for different threads, so a call from a foreign thread fails
  // exactly like a call after the scope ended.
  if (!active_ || pthread_equal(pthread_self(), ownerThread_) == 0) throw Error::inactiveTransaction();
}

std::optional<std::string> LocalModelManagedStorageTransaction::readStateFile(LocalModelManagedStateFile file) {
  check();
  // A poisoned handle refuses reads too, not only writes.
  if (storage_->stateIsPoisoned()) throw Error::incompleteTransaction();
  const auto& state = storage_->stateDescriptor();
  // Shared, so reads run together but never overlap a stage or publish that holds the lock
  // exclusively.
  const std::shared_lock reading(LocalModelStateRootLock::of(state));
  return LocalModelManagedStoragePOSIX::readStateFile(file, state,
                                                      storage_->allowsMutation()
                                                          ? LocalModelStateEnvelopeAccess::readWrite
                                                          : LocalModelStateEnvelopeAccess::readOnly);
}

std::optional<LocalModelCommitPermit> LocalModelManagedStorageTransaction::issueCommitPermit(
    const StagedFile& staged, LocalModelOperationHandle& operation) {
  check();
  // Only an unpublished file staged by this storage serial gets a permit; neither the lease nor
  // poison is checked here.
  if (!staged.isStagedBy(storage_->serial()) || staged.published()) throw Error::malformedState();
  return operation.issueCommitPermit(Commit::permitScope(staged));
}

std::shared_ptr<LocalModelStagedStateFile> LocalModelManagedStorageTransaction::stageStateFile(
    LocalModelManagedStateFile file, std::string_view data, LocalModelStorageOperationID operationID,
    LocalModelStateCommitAuthority authority) {
  check();
  return StateCommit(*storage_).stage(file, data, operationID, std::move(authority));
}

void LocalModelManagedStorageTransaction::prepareStateFilePublish(StagedFile& staged) {
  check();
  StateCommit(*storage_).prepare(staged);
}

bool LocalModelManagedStorageTransaction::publishStateFile(StagedFile& staged, const LocalModelCommitPermit& permit) {
  check();
  return StateCommit(*storage_).publish(staged, permit);
}

void LocalModelManagedStorageTransaction::validatePublishedStateFile(StagedFile& staged) {
  check();
  StateCommit(*storage_).validatePublished(staged);
}

void LocalModelManagedStorageTransaction::discardStateFile(StagedFile& staged) {
  check();
  StateCommit(*storage_).discard(staged);
}

}  // namespace murmurel
