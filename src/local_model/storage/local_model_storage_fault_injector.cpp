/*
 * Implements the injector. toString names each fault point. check consults the queued failures and
 * the one armed blocking fault under lock_, and the getters and setters guard the two capability
 * overrides with the same lock. check makes its decisions while holding the lock, then parks and
 * throws only after releasing it. A parked thread therefore never stops other threads from
 * queueing, checking, arming or clearing.
 */
#include "local_model/storage/local_model_storage_fault_injector.h"

#include <algorithm>

#include "local_model/storage/local_model_managed_storage_error.h"

namespace murmurel {

std::string_view toString(LocalModelStorageFaultPoint point) {
  switch (point) {
    case LocalModelStorageFaultPoint::managedRootParentSync: return "managedRootParentSync";
    case LocalModelStorageFaultPoint::ownershipMarkerParentSync: return "ownershipMarkerParentSync";
    case LocalModelStorageFaultPoint::mutationLeaseParentSync: return "mutationLeaseParentSync";
    case LocalModelStorageFaultPoint::stateDirectoryParentSync: return "stateDirectoryParentSync";
    case LocalModelStorageFaultPoint::layoutInitializationWrite: return "layoutInitializationWrite";
    case LocalModelStorageFaultPoint::layoutInitializationFileSync: return "layoutInitializationFileSync";
    case LocalModelStorageFaultPoint::layoutInitializationParentSync: return "layoutInitializationParentSync";
    case LocalModelStorageFaultPoint::envelopePayloadWrite: return "envelopePayloadWrite";
    case LocalModelStorageFaultPoint::envelopePayloadSync: return "envelopePayloadSync";
    case LocalModelStorageFaultPoint::envelopeManifestWrite: return "envelopeManifestWrite";
    case LocalModelStorageFaultPoint::envelopeManifestSync: return "envelopeManifestSync";
    case LocalModelStorageFaultPoint::envelopeDirectorySync: return "envelopeDirectorySync";
    case LocalModelStorageFaultPoint::initializedEnvelopesParentSync: return "initializedEnvelopesParentSync";
    case LocalModelStorageFaultPoint::layoutReadyWrite: return "layoutReadyWrite";
    case LocalModelStorageFaultPoint::layoutReadyFileSync: return "layoutReadyFileSync";
    case LocalModelStorageFaultPoint::layoutReadyPublish: return "layoutReadyPublish";
    case LocalModelStorageFaultPoint::layoutReadyParentSync: return "layoutReadyParentSync";
    case LocalModelStorageFaultPoint::stagedWrite: return "stagedWrite";
    case LocalModelStorageFaultPoint::inactiveEnvelopeProtection: return "inactiveEnvelopeProtection";
    case LocalModelStorageFaultPoint::protectedEnvelopeModeRestore: return "protectedEnvelopeModeRestore";
    case LocalModelStorageFaultPoint::restoredEnvelopeModeSync: return "restoredEnvelopeModeSync";
    case LocalModelStorageFaultPoint::mutationEnvelopeRestoreSync: return "mutationEnvelopeRestoreSync";
    case LocalModelStorageFaultPoint::stagedFileSync: return "stagedFileSync";
    case LocalModelStorageFaultPoint::commitPreparation: return "commitPreparation";
    case LocalModelStorageFaultPoint::commitPermitConsumption: return "commitPermitConsumption";
    case LocalModelStorageFaultPoint::authorizedEnvelopeSync: return "authorizedEnvelopeSync";
  }
  // Reached only for a value that names no enumerator, such as an integer 26 cast to the enum.
  return "unknown";
}

void LocalModelStorageFaultInjector::check(LocalModelStorageFaultPoint point) {
  bool fail = false;
  std::shared_ptr<BlockingFault> block;
  {
    std::lock_guard guard(lock_);
    // find takes the first matching entry. Entries for one point are all equal, so erasing one
    // leaves any second entry for the point's next check.
    const auto queued = std::find(nextFailures_.begin(), nextFailures_.end(), point);
    if (queued != nextFailures_.end()) {
      fail = true;
      nextFailures_.erase(queued);
    }
    // Copies the shared_ptr, so the fault outlives a later blockAt or clearBlockingFault while
    // this thread is parked on it.
    if (blockingFault_ && blockingFault_->point_ == point) block = blockingFault_;
  }
  // Runs outside the lock, because parking while holding lock_ would stall every other check and
  // setter. reached_ is released first so that waitUntilReached returns; then the thread waits for
  // one release().
  if (block) {
    block->reached_.release();
    block->releaseSignal_.acquire();
  }
  // Thrown only after any pause, so a point that is both blocked and queued parks first and then
  // fails.
  if (fail) throw LocalModelManagedStorageError::injectedFailure(point);
}

void LocalModelStorageFaultInjector::queueFailure(LocalModelStorageFaultPoint point) {
  std::lock_guard guard(lock_);
  nextFailures_.push_back(point);
}

std::shared_ptr<LocalModelStorageFaultInjector::BlockingFault> LocalModelStorageFaultInjector::blockAt(
    LocalModelStorageFaultPoint point) {
  // The earlier fault, if there is one, is only dropped from the injector and is not released. Its
  // parked threads keep waiting on their own copy.
  auto fault = std::make_shared<BlockingFault>(point);
  std::lock_guard guard(lock_);
  blockingFault_ = fault;
  return fault;
}

void LocalModelStorageFaultInjector::clearBlockingFault() {
  std::lock_guard guard(lock_);
  // Later checks no longer see the fault. Threads already parked hold their own copy and still
  // need release().
  blockingFault_.reset();
}

// An empty optional means no override is set, and the storage uses what the volume reports.
std::optional<bool> LocalModelStorageFaultInjector::atomicSwapSupportOverride() const {
  std::lock_guard guard(lock_);
  return atomicSwapSupportOverride_;
}

void LocalModelStorageFaultInjector::setAtomicSwapSupportOverride(std::optional<bool> value) {
  std::lock_guard guard(lock_);
  atomicSwapSupportOverride_ = value;
}

std::optional<bool> LocalModelStorageFaultInjector::exclusiveRenameSupportOverride() const {
  std::lock_guard guard(lock_);
  return exclusiveRenameSupportOverride_;
}

void LocalModelStorageFaultInjector::setExclusiveRenameSupportOverride(std::optional<bool> value) {
  std::lock_guard guard(lock_);
  exclusiveRenameSupportOverride_ = value;
}

}  // namespace murmurel
