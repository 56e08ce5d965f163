/*
 * Opens an existing managed root without creating, writing or locking anything. openDirectories
 * goes from the application-support folder to the root, checks the root's two markers, and then
 * opens "state" and "blobs". Each folder passes through openPrivateDirectoryIfPresent: it is first
 * checked by name to refuse a symbolic link, then opened, then checked through its descriptor for
 * type, owner and exact mode. readRegularFile reads a marker whole, within a byte limit. A missing
 * root gives nothing, but anything missing under an existing root is incompleteTransaction.
 */
#include "local_model/storage/local_model_managed_storage_posix_read_only.h"

#include <unistd.h>

#include <cerrno>

#include "local_model/storage/local_model_managed_storage_types.h"
#include "local_model/storage/local_model_storage_file_checks.h"

namespace murmurel {

using namespace local_model_storage;
using Error = LocalModelManagedStorageError;
using Op = LocalModelStorageOperation;

std::optional<LocalModelStorageDirectoryDescriptor> LocalModelManagedStoragePOSIXReadOnly::openPrivateDirectoryIfPresent(
    const LocalModelStorageDirectoryDescriptor& parent, std::string_view name) {
  FileSystem& fileSystem = parent.fileSystem();
  const std::string entry(name);
  EntryStatus status;
  // The name is checked before it is opened so that a symbolic link is refused outright. ENOENT is
  // the only error that means "absent"; every other stat failure throws.
  if (const int result = statName(fileSystem, parent.rawValue(), entry.c_str(), &status); result < 0) {
    if (result == -ENOENT) return std::nullopt;
    throwPosix(Op::statPrivateDirectory, result);
  }
  if (status.isSymbolicLink()) throw Error::symbolicLinkDetected();

  const int fd = openFolder(fileSystem, parent.rawValue(), entry.c_str());
  // An ELOOP from the open is reported as a symbolic link, just as the earlier stat check would
  // report it.
  if (fd == -ELOOP) throw Error::symbolicLinkDetected();
  if (fd < 0) throwPosix(Op::openPrivateDirectory, fd);
  LocalModelStorageDirectoryDescriptor descriptor(fileSystem, fd);

  // These checks go through the open descriptor rather than the name, so they describe the folder
  // actually opened even if the name changed after the first stat.
  if (const int result = statDescriptor(fileSystem, fd, &status); result < 0) {
    throwPosix(Op::statPrivateDirectory, result);
  }
  if (!status.isFolder()) throw Error::unexpectedFileType();
  if (status.owner != ::geteuid()) throw Error::ownershipMismatch();
  // The mode must match exactly: any other mode, tighter or looser, is unsafePermissions.
  if (status.permissions != kPrivateFolderMode) throw Error::unsafePermissions();
  return descriptor;
}

std::string LocalModelManagedStoragePOSIXReadOnly::readRegularFile(const LocalModelStorageDirectoryDescriptor& directory,
                                                                   std::string_view name, std::size_t maximumBytes) {
  FileSystem& fileSystem = directory.fileSystem();
  const std::string entry(name);
  const int fd = fileSystem.openAt(directory.rawValue(), entry.c_str(), kReadOpen);
  if (fd == -ENOENT) throw Error::incompleteTransaction();
  if (fd == -ELOOP) throw Error::symbolicLinkDetected();
  if (fd < 0) throwPosix(Op::openManagedMarker, fd);
  const LocalModelStorageOwnedDescriptor descriptor(fileSystem, fd);

  EntryStatus status;
  if (const int result = statDescriptor(fileSystem, fd, &status); result < 0) throwPosix(Op::statManagedMarker, result);
  validateRegularFileReadOnly(status);
  // The limit is checked before anything is allocated. For example, with a limit of 64, a 65-byte
  // marker is malformedState.
  if (status.size < 0 || static_cast<std::uint64_t>(status.size) > maximumBytes) throw Error::malformedState();

  // The buffer is sized from the descriptor's stat, and a single pread at offset 0 fills it.
  std::string data(static_cast<std::size_t>(status.size), '\0');
  const ssize_t count = fileSystem.pread(fd, data.data(), data.size(), 0);
  if (count < 0) throwPosix(Op::readManagedMarker, static_cast<int>(count));
  // A file that shrank after its size was taken reads short without any error; the
  // errno left by an earlier call would say nothing about it.
  if (static_cast<std::size_t>(count) != data.size()) throw Error::posixFailure(Op::readManagedMarker, EIO);
  return data;
}

std::optional<LocalModelManagedStoragePOSIXReadOnly::Directories> LocalModelManagedStoragePOSIXReadOnly::openDirectories(
    const LocalModelStorageDirectoryDescriptor& appSupport) {
  auto root = openPrivateDirectoryIfPresent(
      appSupport, localModelManagedDirectoryName(LocalModelManagedDirectoryID::managedRoot));
  // Only a missing root yields nothing; a root that exists must have everything below it.
  if (!root) return std::nullopt;
  // The markers are checked before "state" or "blobs" is opened.
  validateRootMarkers(*root);
  auto state = openPrivateDirectoryIfPresent(*root, localModelManagedDirectoryName(LocalModelManagedDirectoryID::state));
  if (!state) throw Error::incompleteTransaction();
  auto blobs = openPrivateDirectoryIfPresent(*root, localModelManagedDirectoryName(LocalModelManagedDirectoryID::blobs));
  if (!blobs) throw Error::incompleteTransaction();
  return Directories{std::move(*root), std::move(*state), std::move(*blobs)};
}

void LocalModelManagedStoragePOSIXReadOnly::validateRootMarkers(const LocalModelStorageDirectoryDescriptor& root) {
  // The ownership marker must match its expected contents byte for byte. The lease marker only has
  // to exist as a regular file within the limit, and its bytes are discarded.
  if (readRegularFile(root, kLocalModelOwnershipMarkerName, kLocalModelRootMarkerByteLimit) !=
      kLocalModelOwnershipMarkerContents) {
    throw Error::unmanagedExistingRoot();
  }
  (void)readRegularFile(root, kLocalModelMutationLeaseMarkerName, kLocalModelRootMarkerByteLimit);
}

}  // namespace murmurel
