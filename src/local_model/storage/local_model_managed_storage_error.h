#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "local_model/storage/local_model_storage_fault_injector.h"

namespace murmurel {

// The step a failed system call belongs to. The list is closed: every POSIX failure of
// the managed storage names one of these, and its label (lower snake case, a verb and
// the object of the step) is what reaches the lifecycle's error code. The enumerators
// follow the order of the steps' owners (primitives, managed root, layout, envelopes,
// commit, blobs, older repository, root quarantine); only the labels are ever written.
enum class LocalModelStorageOperation : std::uint8_t {
  statDirectory,
  statDirectoryComponent,
  createPrivateDirectory,
  openPrivateDirectory,
  statPrivateDirectory,
  openRegularFile,
  statRegularFile,
  statReadFile,
  seekReadFile,
  readRegularFile,
  writeRegularFile,
  createExclusiveFile,
  openDirectoryStreamDescriptor,
  openDirectoryStream,
  readDirectoryStream,
  truncateStateSlot,
  openStateSlot,
  createStateSlot,
  openStateEnvelope,
  statStateEnvelope,
  createStateEnvelope,
  statStateEnvelopeIdentity,
  statFileIdentity,
  openStateFileIdentity,
  statStateFile,
  claimStateEntry,
  openManagedMarker,
  statManagedMarker,
  readManagedMarker,
  openFilesystemRoot,
  openDirectoryComponent,
  readVolumeRenameCapabilities,
  dupAppSupportForMutationLease,
  lockMutationLease,
  fsyncAppSupportForManagedRoot,
  fsyncOwnershipMarker,
  fsyncManagedRoot,
  openMutationLease,
  fsyncMutationLease,
  fsyncManagedRootForLease,
  fsyncManagedRootForState,
  fsyncManagedRootForBlobs,
  fsyncStateLayoutInitializing,
  fsyncStateLayoutInitializingParent,
  createExclusiveStateFile,
  fsyncStateLayoutReadyCandidate,
  fsyncReadyStateLayout,
  fsyncReopenedStateLayoutReady,
  fsyncReopenedReadyStateLayout,
  fsyncReconciledStatePayload,
  fsyncReconciledStateManifest,
  fsyncReconciledStateEnvelope,
  chmodStateEnvelope,
  fsyncStateEnvelopePermissions,
  fsyncInitializedEnvelopePayload,
  fsyncInitializedEnvelopeManifest,
  fsyncInitializedEnvelopeDirectory,
  fsyncInitializedStateEnvelopes,
  fsyncInactiveStatePayload,
  fsyncInactiveStateManifest,
  fsyncInactiveStateEnvelope,
  fsyncAuthorizedStateManifest,
  fsyncAuthorizedStateEnvelope,
  rewindManagedArtifact,
  hashManagedArtifact,
  cloneStagedArtifact,
  createStagedArtifact,
  rewindSourceArtifact,
  readSourceArtifact,
  writeStagedArtifact,
  chmodStagedArtifact,
  fsyncStagedArtifact,
  publishArtifact,
  fsyncArtifactDirectory,
  statManagedArtifact,
  statBoundArtifact,
  openManagedArtifact,
  statArtifactForRemoval,
  quarantineManagedArtifact,
  removeManagedArtifact,
  validateServingPath,
  statExternalArtifact,
  openExternalArtifact,
  enumerateStagedArtifacts,
  statBlobVolume,
  removeReconciledArtifact,
  statPredecessorArtifactQuarantine,
  statLegacyRepositoryFile,
  openLegacyRepositoryFile,
  statOpenLegacyRepositoryFile,
  readLegacyRepositoryFile,
  statLegacyGenerations,
  openLegacyGenerations,
  statOpenLegacyGenerations,
  openLegacyDirectoryStream,
  createLegacyDirectoryStream,
  readLegacyDirectoryStream,
  statLegacyFileForRemoval,
  quarantineLegacyRepositoryFile,
  syncLegacyRepositoryQuarantine,
  removeLegacyRepositoryFile,
  quarantineLegacyGenerations,
  syncLegacyGenerationsQuarantine,
  removeLegacyGenerations,
  statRetiredLegacyRepositoryFile,
  removeRetiredLegacyRepositoryFile,
  syncRetiredLegacyRepositoryFiles,
  statRetiredLegacyGenerations,
  openRetiredLegacyGenerations,
  removeRetiredLegacyGenerations,
  syncRetiredLegacyGenerations,
  statManagedRootForQuarantine,
  quarantineManagedRoot,
  syncQuarantinedManagedRoot,
  restoreManagedRoot,
  syncRestoredManagedRoot,
  // The polish engine's derived cache, cleared after a repair (model provisioning).
  openPolishCacheRoot,
  openPolishCacheDirectory,
  statPolishCacheDirectory,
  enumeratePolishCache,
  statInterruptedPolishRepair,
  syncInterruptedPolishRepairs,
  statPredecessorPolishRepair,
  upgradePredecessorPolishRepair,
  removePredecessorPolishRepair,
  syncPredecessorPolishRepairs,
  statPolishCache,
  quarantinePolishCache,
  syncQuarantinedPolishCache,
  removePolishCache,
  syncPolishCacheParent,
  statPolishCacheEntry,
  removePolishCacheEntry,
  removePolishCacheDirectory,
  syncRolledBackPolishCache,
};

inline constexpr std::size_t kLocalModelStorageOperationCount = 135;

// The label, e.g. "stat_directory".
std::string_view toString(LocalModelStorageOperation operation);
// The operation of an exact label; any other text has no value.
std::optional<LocalModelStorageOperation> localModelStorageOperationFromString(std::string_view label);

// The cases of LocalModelManagedStorageError, in their fixed order.
enum class LocalModelManagedStorageErrorCase : std::uint8_t {
  injectedFailure = 0,
  posixFailure = 1,
  protectedMutationAndRestorationFailed = 2,
  pathMustBeAbsolute = 3,
  symbolicLinkDetected = 4,
  hardLinkDetected = 5,
  pathIdentityChanged = 6,
  ownershipMismatch = 7,
  unsafePermissions = 8,
  unexpectedFileType = 9,
  unmanagedExistingRoot = 10,
  mutationLeaseUnavailable = 11,
  exclusiveRenameUnsupported = 12,
  inactiveTransaction = 13,
  malformedState = 14,
  incompleteTransaction = 15,
};

// The case name, e.g. "symbolicLinkDetected".
std::string_view toString(LocalModelManagedStorageErrorCase errorCase);

// The one error of the managed storage, thrown as it is and compared by value: same case
// and equal payloads (labels, codes, fault points, and the two nested errors of a failed
// protected mutation, recursively). what() is the description the lifecycle logs as the
// error's code.
class LocalModelManagedStorageError : public std::exception {
 public:
  static LocalModelManagedStorageError injectedFailure(LocalModelStorageFaultPoint point);
  // `code` is the errno the failing call left.
  static LocalModelManagedStorageError posixFailure(LocalModelStorageOperation operation, std::int32_t code);
  static LocalModelManagedStorageError protectedMutationAndRestorationFailed(LocalModelManagedStorageError primary,
                                                                            LocalModelManagedStorageError restoration);
  static LocalModelManagedStorageError pathMustBeAbsolute();
  static LocalModelManagedStorageError symbolicLinkDetected();
  static LocalModelManagedStorageError hardLinkDetected();
  static LocalModelManagedStorageError pathIdentityChanged();
  static LocalModelManagedStorageError ownershipMismatch();
  static LocalModelManagedStorageError unsafePermissions();
  static LocalModelManagedStorageError unexpectedFileType();
  static LocalModelManagedStorageError unmanagedExistingRoot();
  static LocalModelManagedStorageError mutationLeaseUnavailable();
  static LocalModelManagedStorageError exclusiveRenameUnsupported();
  static LocalModelManagedStorageError inactiveTransaction();
  static LocalModelManagedStorageError malformedState();
  static LocalModelManagedStorageError incompleteTransaction();

  LocalModelManagedStorageErrorCase errorCase() const noexcept { return case_; }
  // Present only for injectedFailure.
  std::optional<LocalModelStorageFaultPoint> faultPoint() const noexcept;
  // Present only for posixFailure.
  std::optional<LocalModelStorageOperation> operation() const noexcept;
  std::optional<std::int32_t> code() const noexcept;
  // True for a posixFailure that carries `errnoValue`, whatever its label.
  bool isPosixFailure(std::int32_t errnoValue) const noexcept;
  // Present only for protectedMutationAndRestorationFailed.
  const LocalModelManagedStorageError* primary() const noexcept { return primary_.get(); }
  const LocalModelManagedStorageError* restoration() const noexcept { return restoration_.get(); }

  // The case name alone for a case without payload; `posixFailure(operation: "x", code: N)`;
  // `injectedFailure(point)`; `protectedMutationAndRestorationFailed(primary: ..., restoration: ...)`.
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const LocalModelManagedStorageError& a, const LocalModelManagedStorageError& b);

 private:
  explicit LocalModelManagedStorageError(LocalModelManagedStorageErrorCase errorCase);

  LocalModelManagedStorageErrorCase case_;
  LocalModelStorageFaultPoint point_ = LocalModelStorageFaultPoint::managedRootParentSync;
  LocalModelStorageOperation operation_ = LocalModelStorageOperation::statDirectory;
  std::int32_t code_ = 0;
  // Shared and immutable: copies of a nested error cost a reference count.
  std::shared_ptr<const LocalModelManagedStorageError> primary_;
  std::shared_ptr<const LocalModelManagedStorageError> restoration_;
  std::string description_;
};

}  // namespace murmurel
