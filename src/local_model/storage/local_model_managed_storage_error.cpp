/*
 * Gives the managed storage's operation and error-case enumerations fixed text labels, and builds
 * the one error value the storage throws. Two constexpr tables pair each enumerator with its
 * label, and printing and parsing both look entries up through the base/enum_names.h helpers.
 * Compile-time checks tie the operation table to the enumeration. Every error starts in the
 * private constructor with its case and the case name as description; a named factory then fills
 * in that case's payload and rewrites the description. Accessors expose a payload only for the
 * case that carries it, and equality compares the case first and then only that case's payload.
 */
#include "local_model/storage/local_model_managed_storage_error.h"

#include <array>
#include <utility>

#include "base/enum_names.h"

namespace murmurel {
namespace {

// The labels of failed calls: logged inside error descriptions.
constexpr auto kLocalModelStorageOperationNames = std::to_array<EnumName<LocalModelStorageOperation>>({
    {LocalModelStorageOperation::statDirectory, "stat_directory"},
    {LocalModelStorageOperation::statDirectoryComponent, "stat_directory_component"},
    {LocalModelStorageOperation::createPrivateDirectory, "create_private_directory"},
    {LocalModelStorageOperation::openPrivateDirectory, "open_private_directory"},
    {LocalModelStorageOperation::statPrivateDirectory, "stat_private_directory"},
    {LocalModelStorageOperation::openRegularFile, "open_regular_file"},
    {LocalModelStorageOperation::statRegularFile, "stat_regular_file"},
    {LocalModelStorageOperation::statReadFile, "stat_read_file"},
    {LocalModelStorageOperation::seekReadFile, "seek_read_file"},
    {LocalModelStorageOperation::readRegularFile, "read_regular_file"},
    {LocalModelStorageOperation::writeRegularFile, "write_regular_file"},
    {LocalModelStorageOperation::createExclusiveFile, "create_exclusive_file"},
    {LocalModelStorageOperation::openDirectoryStreamDescriptor, "open_directory_stream_descriptor"},
    {LocalModelStorageOperation::openDirectoryStream, "open_directory_stream"},
    {LocalModelStorageOperation::readDirectoryStream, "read_directory_stream"},
    {LocalModelStorageOperation::truncateStateSlot, "truncate_state_slot"},
    {LocalModelStorageOperation::openStateSlot, "open_state_slot"},
    {LocalModelStorageOperation::createStateSlot, "create_state_slot"},
    {LocalModelStorageOperation::openStateEnvelope, "open_state_envelope"},
    {LocalModelStorageOperation::statStateEnvelope, "stat_state_envelope"},
    {LocalModelStorageOperation::createStateEnvelope, "create_state_envelope"},
    {LocalModelStorageOperation::statStateEnvelopeIdentity, "stat_state_envelope_identity"},
    {LocalModelStorageOperation::statFileIdentity, "stat_file_identity"},
    {LocalModelStorageOperation::openStateFileIdentity, "open_state_file_identity"},
    {LocalModelStorageOperation::statStateFile, "stat_state_file"},
    {LocalModelStorageOperation::claimStateEntry, "claim_state_entry"},
    {LocalModelStorageOperation::openManagedMarker, "open_managed_marker"},
    {LocalModelStorageOperation::statManagedMarker, "stat_managed_marker"},
    {LocalModelStorageOperation::readManagedMarker, "read_managed_marker"},
    {LocalModelStorageOperation::openFilesystemRoot, "open_filesystem_root"},
    {LocalModelStorageOperation::openDirectoryComponent, "open_directory_component"},
    {LocalModelStorageOperation::readVolumeRenameCapabilities, "read_volume_rename_capabilities"},
    {LocalModelStorageOperation::dupAppSupportForMutationLease, "dup_app_support_for_mutation_lease"},
    {LocalModelStorageOperation::lockMutationLease, "lock_mutation_lease"},
    {LocalModelStorageOperation::fsyncAppSupportForManagedRoot, "fsync_app_support_for_managed_root"},
    {LocalModelStorageOperation::fsyncOwnershipMarker, "fsync_ownership_marker"},
    {LocalModelStorageOperation::fsyncManagedRoot, "fsync_managed_root"},
    {LocalModelStorageOperation::openMutationLease, "open_mutation_lease"},
    {LocalModelStorageOperation::fsyncMutationLease, "fsync_mutation_lease"},
    {LocalModelStorageOperation::fsyncManagedRootForLease, "fsync_managed_root_for_lease"},
    {LocalModelStorageOperation::fsyncManagedRootForState, "fsync_managed_root_for_state"},
    {LocalModelStorageOperation::fsyncManagedRootForBlobs, "fsync_managed_root_for_blobs"},
    {LocalModelStorageOperation::fsyncStateLayoutInitializing, "fsync_state_layout_initializing"},
    {LocalModelStorageOperation::fsyncStateLayoutInitializingParent, "fsync_state_layout_initializing_parent"},
    {LocalModelStorageOperation::createExclusiveStateFile, "create_exclusive_state_file"},
    {LocalModelStorageOperation::fsyncStateLayoutReadyCandidate, "fsync_state_layout_ready_candidate"},
    {LocalModelStorageOperation::fsyncReadyStateLayout, "fsync_ready_state_layout"},
    {LocalModelStorageOperation::fsyncReopenedStateLayoutReady, "fsync_reopened_state_layout_ready"},
    {LocalModelStorageOperation::fsyncReopenedReadyStateLayout, "fsync_reopened_ready_state_layout"},
    {LocalModelStorageOperation::fsyncReconciledStatePayload, "fsync_reconciled_state_payload"},
    {LocalModelStorageOperation::fsyncReconciledStateManifest, "fsync_reconciled_state_manifest"},
    {LocalModelStorageOperation::fsyncReconciledStateEnvelope, "fsync_reconciled_state_envelope"},
    {LocalModelStorageOperation::chmodStateEnvelope, "chmod_state_envelope"},
    {LocalModelStorageOperation::fsyncStateEnvelopePermissions, "fsync_state_envelope_permissions"},
    {LocalModelStorageOperation::fsyncInitializedEnvelopePayload, "fsync_initialized_envelope_payload"},
    {LocalModelStorageOperation::fsyncInitializedEnvelopeManifest, "fsync_initialized_envelope_manifest"},
    {LocalModelStorageOperation::fsyncInitializedEnvelopeDirectory, "fsync_initialized_envelope_directory"},
    {LocalModelStorageOperation::fsyncInitializedStateEnvelopes, "fsync_initialized_state_envelopes"},
    {LocalModelStorageOperation::fsyncInactiveStatePayload, "fsync_inactive_state_payload"},
    {LocalModelStorageOperation::fsyncInactiveStateManifest, "fsync_inactive_state_manifest"},
    {LocalModelStorageOperation::fsyncInactiveStateEnvelope, "fsync_inactive_state_envelope"},
    {LocalModelStorageOperation::fsyncAuthorizedStateManifest, "fsync_authorized_state_manifest"},
    {LocalModelStorageOperation::fsyncAuthorizedStateEnvelope, "fsync_authorized_state_envelope"},
    {LocalModelStorageOperation::rewindManagedArtifact, "rewind_managed_artifact"},
    {LocalModelStorageOperation::hashManagedArtifact, "hash_managed_artifact"},
    {LocalModelStorageOperation::cloneStagedArtifact, "clone_staged_artifact"},
    {LocalModelStorageOperation::createStagedArtifact, "create_staged_artifact"},
    {LocalModelStorageOperation::rewindSourceArtifact, "rewind_source_artifact"},
    {LocalModelStorageOperation::readSourceArtifact, "read_source_artifact"},
    {LocalModelStorageOperation::writeStagedArtifact, "write_staged_artifact"},
    {LocalModelStorageOperation::chmodStagedArtifact, "chmod_staged_artifact"},
    {LocalModelStorageOperation::fsyncStagedArtifact, "fsync_staged_artifact"},
    {LocalModelStorageOperation::publishArtifact, "publish_artifact"},
    {LocalModelStorageOperation::fsyncArtifactDirectory, "fsync_artifact_directory"},
    {LocalModelStorageOperation::statManagedArtifact, "stat_managed_artifact"},
    {LocalModelStorageOperation::statBoundArtifact, "stat_bound_artifact"},
    {LocalModelStorageOperation::openManagedArtifact, "open_managed_artifact"},
    {LocalModelStorageOperation::statArtifactForRemoval, "stat_artifact_for_removal"},
    {LocalModelStorageOperation::quarantineManagedArtifact, "quarantine_managed_artifact"},
    {LocalModelStorageOperation::removeManagedArtifact, "remove_managed_artifact"},
    {LocalModelStorageOperation::validateServingPath, "validate_serving_path"},
    {LocalModelStorageOperation::statExternalArtifact, "stat_external_artifact"},
    {LocalModelStorageOperation::openExternalArtifact, "open_external_artifact"},
    {LocalModelStorageOperation::enumerateStagedArtifacts, "enumerate_staged_artifacts"},
    {LocalModelStorageOperation::statBlobVolume, "stat_blob_volume"},
    {LocalModelStorageOperation::removeReconciledArtifact, "remove_reconciled_artifact"},
    {LocalModelStorageOperation::statPredecessorArtifactQuarantine, "stat_predecessor_artifact_quarantine"},
    {LocalModelStorageOperation::statLegacyRepositoryFile, "stat_legacy_repository_file"},
    {LocalModelStorageOperation::openLegacyRepositoryFile, "open_legacy_repository_file"},
    {LocalModelStorageOperation::statOpenLegacyRepositoryFile, "stat_open_legacy_repository_file"},
    {LocalModelStorageOperation::readLegacyRepositoryFile, "read_legacy_repository_file"},
    {LocalModelStorageOperation::statLegacyGenerations, "stat_legacy_generations"},
    {LocalModelStorageOperation::openLegacyGenerations, "open_legacy_generations"},
    {LocalModelStorageOperation::statOpenLegacyGenerations, "stat_open_legacy_generations"},
    {LocalModelStorageOperation::openLegacyDirectoryStream, "open_legacy_directory_stream"},
    {LocalModelStorageOperation::createLegacyDirectoryStream, "create_legacy_directory_stream"},
    {LocalModelStorageOperation::readLegacyDirectoryStream, "read_legacy_directory_stream"},
    {LocalModelStorageOperation::statLegacyFileForRemoval, "stat_legacy_file_for_removal"},
    {LocalModelStorageOperation::quarantineLegacyRepositoryFile, "quarantine_legacy_repository_file"},
    {LocalModelStorageOperation::syncLegacyRepositoryQuarantine, "sync_legacy_repository_quarantine"},
    {LocalModelStorageOperation::removeLegacyRepositoryFile, "remove_legacy_repository_file"},
    {LocalModelStorageOperation::quarantineLegacyGenerations, "quarantine_legacy_generations"},
    {LocalModelStorageOperation::syncLegacyGenerationsQuarantine, "sync_legacy_generations_quarantine"},
    {LocalModelStorageOperation::removeLegacyGenerations, "remove_legacy_generations"},
    {LocalModelStorageOperation::statRetiredLegacyRepositoryFile, "stat_retired_legacy_repository_file"},
    {LocalModelStorageOperation::removeRetiredLegacyRepositoryFile, "remove_retired_legacy_repository_file"},
    {LocalModelStorageOperation::syncRetiredLegacyRepositoryFiles, "sync_retired_legacy_repository_files"},
    {LocalModelStorageOperation::statRetiredLegacyGenerations, "stat_retired_legacy_generations"},
    {LocalModelStorageOperation::openRetiredLegacyGenerations, "open_retired_legacy_generations"},
    {LocalModelStorageOperation::removeRetiredLegacyGenerations, "remove_retired_legacy_generations"},
    {LocalModelStorageOperation::syncRetiredLegacyGenerations, "sync_retired_legacy_generations"},
    {LocalModelStorageOperation::statManagedRootForQuarantine, "stat_managed_root_for_quarantine"},
    {LocalModelStorageOperation::quarantineManagedRoot, "quarantine_managed_root"},
    {LocalModelStorageOperation::syncQuarantinedManagedRoot, "sync_quarantined_managed_root"},
    {LocalModelStorageOperation::restoreManagedRoot, "restore_managed_root"},
    {LocalModelStorageOperation::syncRestoredManagedRoot, "sync_restored_managed_root"},
    {LocalModelStorageOperation::openPolishCacheRoot, "open_polish_cache_root"},
    {LocalModelStorageOperation::openPolishCacheDirectory, "open_polish_cache_directory"},
    {LocalModelStorageOperation::statPolishCacheDirectory, "stat_polish_cache_directory"},
    {LocalModelStorageOperation::enumeratePolishCache, "enumerate_polish_cache"},
    {LocalModelStorageOperation::statInterruptedPolishRepair, "stat_interrupted_polish_repair"},
    {LocalModelStorageOperation::syncInterruptedPolishRepairs, "sync_interrupted_polish_repairs"},
    {LocalModelStorageOperation::statPredecessorPolishRepair, "stat_predecessor_polish_repair"},
    {LocalModelStorageOperation::upgradePredecessorPolishRepair, "upgrade_predecessor_polish_repair"},
    {LocalModelStorageOperation::removePredecessorPolishRepair, "remove_predecessor_polish_repair"},
    {LocalModelStorageOperation::syncPredecessorPolishRepairs, "sync_predecessor_polish_repairs"},
    {LocalModelStorageOperation::statPolishCache, "stat_polish_cache"},
    {LocalModelStorageOperation::quarantinePolishCache, "quarantine_polish_cache"},
    {LocalModelStorageOperation::syncQuarantinedPolishCache, "sync_quarantined_polish_cache"},
    {LocalModelStorageOperation::removePolishCache, "remove_polish_cache"},
    {LocalModelStorageOperation::syncPolishCacheParent, "sync_polish_cache_parent"},
    {LocalModelStorageOperation::statPolishCacheEntry, "stat_polish_cache_entry"},
    {LocalModelStorageOperation::removePolishCacheEntry, "remove_polish_cache_entry"},
    {LocalModelStorageOperation::removePolishCacheDirectory, "remove_polish_cache_directory"},
    {LocalModelStorageOperation::syncRolledBackPolishCache, "sync_rolled_back_polish_cache"},
});
// Ties the table to kLocalModelStorageOperationCount (135 in the header). Adding an enumerator
// without a row, or a row without raising the count, stops the build instead of leaving an
// operation without a label.
static_assert(kLocalModelStorageOperationNames.size() == kLocalModelStorageOperationCount);
// The helper is evaluated at compile time on the whole table, so a table that fails its check
// stops the build rather than failing at run time.
static_assert(coversDenseEnumeration(kLocalModelStorageOperationNames));

// These labels repeat the enumerator spellings (camel case, not the snake case of the operation
// labels). The constructor uses them as the full description of every case without a payload, so
// renaming a label changes what() for those errors. Rows follow the enum's numeric order, 0
// through 15.
constexpr auto kLocalModelManagedStorageErrorCaseNames =
    std::to_array<EnumName<LocalModelManagedStorageErrorCase>>({
    {LocalModelManagedStorageErrorCase::injectedFailure, "injectedFailure"},
    {LocalModelManagedStorageErrorCase::posixFailure, "posixFailure"},
    {LocalModelManagedStorageErrorCase::protectedMutationAndRestorationFailed,
     "protectedMutationAndRestorationFailed"},
    {LocalModelManagedStorageErrorCase::pathMustBeAbsolute, "pathMustBeAbsolute"},
    {LocalModelManagedStorageErrorCase::symbolicLinkDetected, "symbolicLinkDetected"},
    {LocalModelManagedStorageErrorCase::hardLinkDetected, "hardLinkDetected"},
    {LocalModelManagedStorageErrorCase::pathIdentityChanged, "pathIdentityChanged"},
    {LocalModelManagedStorageErrorCase::ownershipMismatch, "ownershipMismatch"},
    {LocalModelManagedStorageErrorCase::unsafePermissions, "unsafePermissions"},
    {LocalModelManagedStorageErrorCase::unexpectedFileType, "unexpectedFileType"},
    {LocalModelManagedStorageErrorCase::unmanagedExistingRoot, "unmanagedExistingRoot"},
    {LocalModelManagedStorageErrorCase::mutationLeaseUnavailable, "mutationLeaseUnavailable"},
    {LocalModelManagedStorageErrorCase::exclusiveRenameUnsupported, "exclusiveRenameUnsupported"},
    {LocalModelManagedStorageErrorCase::inactiveTransaction, "inactiveTransaction"},
    {LocalModelManagedStorageErrorCase::malformedState, "malformedState"},
    {LocalModelManagedStorageErrorCase::incompleteTransaction, "incompleteTransaction"},
});
// Evaluated at compile time like the operation table's check, so a case table that fails the
// helper's check never builds.
static_assert(coversDenseEnumeration(kLocalModelManagedStorageErrorCaseNames));

}  // namespace

// Reads the same table the static_asserts check. The third argument is the text nameOf uses for a
// value with no row, for example a LocalModelStorageOperation cast from an out-of-range uint8_t.
std::string_view toString(LocalModelStorageOperation operation) {
  return nameOf(kLocalModelStorageOperationNames, operation, "unknown");
}

// Parsing reads the same table as printing, so a label from toString maps back to its operation.
// For example, "seek_read_file" gives seekReadFile. The header states that only an exact label has
// a value.
std::optional<LocalModelStorageOperation> localModelStorageOperationFromString(std::string_view label) {
  return enumFromName(kLocalModelStorageOperationNames, label);
}

// The constructor calls this for every error, so this label is the starting description of every
// case, including the three whose factories later overwrite it.
std::string_view toString(LocalModelManagedStorageErrorCase errorCase) {
  return nameOf(kLocalModelManagedStorageErrorCaseNames, errorCase, "unknown");
}

// Private, so errors come only from the static factories. Payload fields keep their in-class
// defaults (point managedRootParentSync, operation statDirectory, code 0, null nested pointers).
// The accessors and operator== never read those defaults outside the case that sets them.
LocalModelManagedStorageError::LocalModelManagedStorageError(LocalModelManagedStorageErrorCase errorCase)
    : case_(errorCase), description_(toString(errorCase)) {}

// Stores the fault point and replaces the bare case name with "injectedFailure(<point label>)".
// The point's label comes from the toString overload declared with the fault injector.
// faultPoint() reads point_ back for this case only.
LocalModelManagedStorageError LocalModelManagedStorageError::injectedFailure(LocalModelStorageFaultPoint point) {
  LocalModelManagedStorageError error(LocalModelManagedStorageErrorCase::injectedFailure);
  error.point_ = point;
  error.description_ = "injectedFailure(" + std::string(toString(point)) + ")";
  return error;
}

// Keeps the operation and the errno exactly as passed, with no check on the code's range or sign.
// For example, operation fsyncManagedRoot with code 5 gives the description
// posixFailure(operation: "fsync_managed_root", code: 5). The label text, not the enumerator's
// number, is what the description carries.
LocalModelManagedStorageError LocalModelManagedStorageError::posixFailure(LocalModelStorageOperation operation,
                                                                          std::int32_t code) {
  LocalModelManagedStorageError error(LocalModelManagedStorageErrorCase::posixFailure);
  error.operation_ = operation;
  error.code_ = code;
  error.description_ =
      "posixFailure(operation: \"" + std::string(toString(operation)) + "\", code: " + std::to_string(code) + ")";
  return error;
}

// Both arguments arrive by value. The combined description must be built from them before they are
// moved into the shared pointers below; reversing the order would read moved-from strings. Nested
// descriptions are embedded whole, so nesting appears in the text to any depth.
LocalModelManagedStorageError LocalModelManagedStorageError::protectedMutationAndRestorationFailed(
    LocalModelManagedStorageError primary, LocalModelManagedStorageError restoration) {
  LocalModelManagedStorageError error(LocalModelManagedStorageErrorCase::protectedMutationAndRestorationFailed);
  error.description_ = "protectedMutationAndRestorationFailed(primary: " + primary.description_ +
                       ", restoration: " + restoration.description_ + ")";
  // Moves each argument into a heap object of const type. Every copy of this error then shares the
  // same two nested errors, and since nothing can mutate them, copies cannot affect one another.
  // The factory sets both pointers, so this case never has a null primary or restoration.
  error.primary_ = std::make_shared<const LocalModelManagedStorageError>(std::move(primary));
  error.restoration_ = std::make_shared<const LocalModelManagedStorageError>(std::move(restoration));
  return error;
}

// The thirteen payload-free factories each pass only their case, so their description and what()
// text is just the case name, e.g. "pathMustBeAbsolute". Two such errors of the same case compare
// equal.
LocalModelManagedStorageError LocalModelManagedStorageError::pathMustBeAbsolute() {
  return LocalModelManagedStorageError(LocalModelManagedStorageErrorCase::pathMustBeAbsolute);
}
LocalModelManagedStorageError LocalModelManagedStorageError::symbolicLinkDetected() {
  return LocalModelManagedStorageError(LocalModelManagedStorageErrorCase::symbolicLinkDetected);
}
LocalModelManagedStorageError LocalModelManagedStorageError::hardLinkDetected() {
  return LocalModelManagedStorageError(LocalModelManagedStorageErrorCase::hardLinkDetected);
}
LocalModelManagedStorageError LocalModelManagedStorageError::pathIdentityChanged() {
  return LocalModelManagedStorageError(LocalModelManagedStorageErrorCase::pathIdentityChanged);
}
LocalModelManagedStorageError LocalModelManagedStorageError::ownershipMismatch() {
  return LocalModelManagedStorageError(LocalModelManagedStorageErrorCase::ownershipMismatch);
}
LocalModelManagedStorageError LocalModelManagedStorageError::unsafePermissions() {
  return LocalModelManagedStorageError(LocalModelManagedStorageErrorCase::unsafePermissions);
}
LocalModelManagedStorageError LocalModelManagedStorageError::unexpectedFileType() {
  return LocalModelManagedStorageError(LocalModelManagedStorageErrorCase::unexpectedFileType);
}
LocalModelManagedStorageError LocalModelManagedStorageError::unmanagedExistingRoot() {
  return LocalModelManagedStorageError(LocalModelManagedStorageErrorCase::unmanagedExistingRoot);
}
LocalModelManagedStorageError LocalModelManagedStorageError::mutationLeaseUnavailable() {
  return LocalModelManagedStorageError(LocalModelManagedStorageErrorCase::mutationLeaseUnavailable);
}
LocalModelManagedStorageError LocalModelManagedStorageError::exclusiveRenameUnsupported() {
  return LocalModelManagedStorageError(LocalModelManagedStorageErrorCase::exclusiveRenameUnsupported);
}
LocalModelManagedStorageError LocalModelManagedStorageError::inactiveTransaction() {
  return LocalModelManagedStorageError(LocalModelManagedStorageErrorCase::inactiveTransaction);
}
LocalModelManagedStorageError LocalModelManagedStorageError::malformedState() {
  return LocalModelManagedStorageError(LocalModelManagedStorageErrorCase::malformedState);
}
LocalModelManagedStorageError LocalModelManagedStorageError::incompleteTransaction() {
  return LocalModelManagedStorageError(LocalModelManagedStorageErrorCase::incompleteTransaction);
}

// The case check is needed because point_ always holds a value. Without it, every non-injected
// error would report managedRootParentSync, its default, as if that fault point had fired.
std::optional<LocalModelStorageFaultPoint> LocalModelManagedStorageError::faultPoint() const noexcept {
  if (case_ != LocalModelManagedStorageErrorCase::injectedFailure) return std::nullopt;
  return point_;
}

// Gated on the case because operation_ defaults to statDirectory. Otherwise a symbolicLinkDetected
// error, for example, would look like a failed stat_directory call.
std::optional<LocalModelStorageOperation> LocalModelManagedStorageError::operation() const noexcept {
  if (case_ != LocalModelManagedStorageErrorCase::posixFailure) return std::nullopt;
  return operation_;
}

// Same gate as operation(): the default code 0 must not be reported as an errno for other cases.
std::optional<std::int32_t> LocalModelManagedStorageError::code() const noexcept {
  if (case_ != LocalModelManagedStorageErrorCase::posixFailure) return std::nullopt;
  return code_;
}

// Matches on the errno alone and ignores which operation failed. For example,
// posixFailure(lockMutationLease, EAGAIN) and posixFailure(openRegularFile, EAGAIN) both answer
// true for EAGAIN. The case test comes first, so a payload-free error whose code_ is the default 0
// still answers false for 0.
bool LocalModelManagedStorageError::isPosixFailure(std::int32_t errnoValue) const noexcept {
  return case_ == LocalModelManagedStorageErrorCase::posixFailure && code_ == errnoValue;
}

// The description is never compared. It follows entirely from the case and payload, which are
// compared directly.
bool operator==(const LocalModelManagedStorageError& a, const LocalModelManagedStorageError& b) {
  // Differing cases end the comparison before any payload is read. An injectedFailure and a
  // posixFailure are therefore unequal even if their default-filled fields happen to match.
  if (a.case_ != b.case_) return false;
  // Only the fields set by the case's factory are compared. The default branch covers the thirteen
  // cases without a payload, which are equal as soon as their cases match.
  switch (a.case_) {
    case LocalModelManagedStorageErrorCase::injectedFailure:
      return a.point_ == b.point_;
    case LocalModelManagedStorageErrorCase::posixFailure:
      return a.operation_ == b.operation_ && a.code_ == b.code_;
    case LocalModelManagedStorageErrorCase::protectedMutationAndRestorationFailed:
      // Dereferencing is sound here because the factory for this case always sets both pointers.
      // The comparison recurses through operator==, so nested protected-mutation failures are
      // compared to any depth. Two errors whose nested errors have equal contents compare equal
      // even if they hold different shared objects.
      return *a.primary_ == *b.primary_ && *a.restoration_ == *b.restoration_;
    default:
      return true;
  }
}

}  // namespace murmurel
