#include "local_model/storage/local_model_managed_storage_error.h"

#include <array>
#include <utility>

namespace murmurel {
namespace {

constexpr std::array<std::string_view, kLocalModelStorageOperationCount> kOperationLabels = {
    "stat_directory",
    "stat_directory_component",
    "create_private_directory",
    "open_private_directory",
    "stat_private_directory",
    "open_regular_file",
    "stat_regular_file",
    "stat_read_file",
    "seek_read_file",
    "read_regular_file",
    "write_regular_file",
    "create_exclusive_file",
    "open_directory_stream_descriptor",
    "open_directory_stream",
    "read_directory_stream",
    "truncate_state_slot",
    "open_state_slot",
    "create_state_slot",
    "open_state_envelope",
    "stat_state_envelope",
    "create_state_envelope",
    "stat_state_envelope_identity",
    "stat_file_identity",
    "open_state_file_identity",
    "stat_state_file",
    "claim_state_entry",
    "open_managed_marker",
    "stat_managed_marker",
    "read_managed_marker",
    "open_filesystem_root",
    "open_directory_component",
    "read_volume_rename_capabilities",
    "dup_app_support_for_mutation_lease",
    "lock_mutation_lease",
    "fsync_app_support_for_managed_root",
    "fsync_ownership_marker",
    "fsync_managed_root",
    "open_mutation_lease",
    "fsync_mutation_lease",
    "fsync_managed_root_for_lease",
    "fsync_managed_root_for_state",
    "fsync_managed_root_for_blobs",
    "fsync_state_layout_initializing",
    "fsync_state_layout_initializing_parent",
    "create_exclusive_state_file",
    "fsync_state_layout_ready_candidate",
    "fsync_ready_state_layout",
    "fsync_reopened_state_layout_ready",
    "fsync_reopened_ready_state_layout",
    "fsync_reconciled_state_payload",
    "fsync_reconciled_state_manifest",
    "fsync_reconciled_state_envelope",
    "chmod_state_envelope",
    "fsync_state_envelope_permissions",
    "fsync_initialized_envelope_payload",
    "fsync_initialized_envelope_manifest",
    "fsync_initialized_envelope_directory",
    "fsync_initialized_state_envelopes",
    "fsync_inactive_state_payload",
    "fsync_inactive_state_manifest",
    "fsync_inactive_state_envelope",
    "fsync_authorized_state_manifest",
    "fsync_authorized_state_envelope",
    "rewind_managed_artifact",
    "hash_managed_artifact",
    "clone_staged_artifact",
    "create_staged_artifact",
    "rewind_source_artifact",
    "read_source_artifact",
    "write_staged_artifact",
    "chmod_staged_artifact",
    "fsync_staged_artifact",
    "publish_artifact",
    "fsync_artifact_directory",
    "stat_managed_artifact",
    "stat_bound_artifact",
    "open_managed_artifact",
    "stat_artifact_for_removal",
    "quarantine_managed_artifact",
    "remove_managed_artifact",
    "validate_serving_path",
    "stat_external_artifact",
    "open_external_artifact",
    "enumerate_staged_artifacts",
    "stat_blob_volume",
    "remove_reconciled_artifact",
    "stat_predecessor_artifact_quarantine",
    "stat_legacy_repository_file",
    "open_legacy_repository_file",
    "stat_open_legacy_repository_file",
    "read_legacy_repository_file",
    "stat_legacy_generations",
    "open_legacy_generations",
    "stat_open_legacy_generations",
    "open_legacy_directory_stream",
    "create_legacy_directory_stream",
    "read_legacy_directory_stream",
    "stat_legacy_file_for_removal",
    "quarantine_legacy_repository_file",
    "sync_legacy_repository_quarantine",
    "remove_legacy_repository_file",
    "quarantine_legacy_generations",
    "sync_legacy_generations_quarantine",
    "remove_legacy_generations",
    "stat_retired_legacy_repository_file",
    "remove_retired_legacy_repository_file",
    "sync_retired_legacy_repository_files",
    "stat_retired_legacy_generations",
    "open_retired_legacy_generations",
    "remove_retired_legacy_generations",
    "sync_retired_legacy_generations",
    "stat_managed_root_for_quarantine",
    "quarantine_managed_root",
    "sync_quarantined_managed_root",
    "restore_managed_root",
    "sync_restored_managed_root",
};

}  // namespace

std::string_view toString(LocalModelStorageOperation operation) {
  const auto index = static_cast<std::size_t>(operation);
  return index < kOperationLabels.size() ? kOperationLabels[index] : std::string_view("unknown");
}

std::optional<LocalModelStorageOperation> localModelStorageOperationFromString(std::string_view label) {
  for (std::size_t i = 0; i < kOperationLabels.size(); ++i) {
    if (kOperationLabels[i] == label) return static_cast<LocalModelStorageOperation>(i);
  }
  return std::nullopt;
}

std::string_view toString(LocalModelManagedStorageErrorCase errorCase) {
  switch (errorCase) {
    case LocalModelManagedStorageErrorCase::injectedFailure: return "injectedFailure";
    case LocalModelManagedStorageErrorCase::posixFailure: return "posixFailure";
    case LocalModelManagedStorageErrorCase::protectedMutationAndRestorationFailed:
      return "protectedMutationAndRestorationFailed";
    case LocalModelManagedStorageErrorCase::pathMustBeAbsolute: return "pathMustBeAbsolute";
    case LocalModelManagedStorageErrorCase::symbolicLinkDetected: return "symbolicLinkDetected";
    case LocalModelManagedStorageErrorCase::hardLinkDetected: return "hardLinkDetected";
    case LocalModelManagedStorageErrorCase::pathIdentityChanged: return "pathIdentityChanged";
    case LocalModelManagedStorageErrorCase::ownershipMismatch: return "ownershipMismatch";
    case LocalModelManagedStorageErrorCase::unsafePermissions: return "unsafePermissions";
    case LocalModelManagedStorageErrorCase::unexpectedFileType: return "unexpectedFileType";
    case LocalModelManagedStorageErrorCase::unmanagedExistingRoot: return "unmanagedExistingRoot";
    case LocalModelManagedStorageErrorCase::mutationLeaseUnavailable: return "mutationLeaseUnavailable";
    case LocalModelManagedStorageErrorCase::exclusiveRenameUnsupported: return "exclusiveRenameUnsupported";
    case LocalModelManagedStorageErrorCase::inactiveTransaction: return "inactiveTransaction";
    case LocalModelManagedStorageErrorCase::malformedState: return "malformedState";
    case LocalModelManagedStorageErrorCase::incompleteTransaction: return "incompleteTransaction";
  }
  return "unknown";
}

LocalModelManagedStorageError::LocalModelManagedStorageError(LocalModelManagedStorageErrorCase errorCase)
    : case_(errorCase), description_(toString(errorCase)) {}

LocalModelManagedStorageError LocalModelManagedStorageError::injectedFailure(LocalModelStorageFaultPoint point) {
  LocalModelManagedStorageError error(LocalModelManagedStorageErrorCase::injectedFailure);
  error.point_ = point;
  error.description_ = "injectedFailure(" + std::string(toString(point)) + ")";
  return error;
}

LocalModelManagedStorageError LocalModelManagedStorageError::posixFailure(LocalModelStorageOperation operation,
                                                                          std::int32_t code) {
  LocalModelManagedStorageError error(LocalModelManagedStorageErrorCase::posixFailure);
  error.operation_ = operation;
  error.code_ = code;
  error.description_ =
      "posixFailure(operation: \"" + std::string(toString(operation)) + "\", code: " + std::to_string(code) + ")";
  return error;
}

LocalModelManagedStorageError LocalModelManagedStorageError::protectedMutationAndRestorationFailed(
    LocalModelManagedStorageError primary, LocalModelManagedStorageError restoration) {
  LocalModelManagedStorageError error(LocalModelManagedStorageErrorCase::protectedMutationAndRestorationFailed);
  error.description_ = "protectedMutationAndRestorationFailed(primary: " + primary.description_ +
                       ", restoration: " + restoration.description_ + ")";
  error.primary_ = std::make_shared<const LocalModelManagedStorageError>(std::move(primary));
  error.restoration_ = std::make_shared<const LocalModelManagedStorageError>(std::move(restoration));
  return error;
}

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

std::optional<LocalModelStorageFaultPoint> LocalModelManagedStorageError::faultPoint() const noexcept {
  if (case_ != LocalModelManagedStorageErrorCase::injectedFailure) return std::nullopt;
  return point_;
}

std::optional<LocalModelStorageOperation> LocalModelManagedStorageError::operation() const noexcept {
  if (case_ != LocalModelManagedStorageErrorCase::posixFailure) return std::nullopt;
  return operation_;
}

std::optional<std::int32_t> LocalModelManagedStorageError::code() const noexcept {
  if (case_ != LocalModelManagedStorageErrorCase::posixFailure) return std::nullopt;
  return code_;
}

bool LocalModelManagedStorageError::isPosixFailure(std::int32_t errnoValue) const noexcept {
  return case_ == LocalModelManagedStorageErrorCase::posixFailure && code_ == errnoValue;
}

bool operator==(const LocalModelManagedStorageError& a, const LocalModelManagedStorageError& b) {
  if (a.case_ != b.case_) return false;
  switch (a.case_) {
    case LocalModelManagedStorageErrorCase::injectedFailure:
      return a.point_ == b.point_;
    case LocalModelManagedStorageErrorCase::posixFailure:
      return a.operation_ == b.operation_ && a.code_ == b.code_;
    case LocalModelManagedStorageErrorCase::protectedMutationAndRestorationFailed:
      return *a.primary_ == *b.primary_ && *a.restoration_ == *b.restoration_;
    default:
      return true;
  }
}

}  // namespace murmurel
