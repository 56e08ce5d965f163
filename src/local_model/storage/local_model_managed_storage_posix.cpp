/*
 * Descriptor-relative primitives that check what they open against the expected type, owner and
 * mode. Each failing call on the FileSystem returns a negative errno. That value becomes
 * posixFailure through throwPosix, labelled with the step, except where a specific code has its
 * own meaning: ENOENT means absent, ELOOP means a link, and EEXIST means another process created
 * the folder. Folder checks stat the open descriptor itself, so they judge the object actually in
 * use rather than whatever the name points to afterwards.
 */
#include "local_model/storage/local_model_managed_storage_posix.h"

#include <cerrno>

#include "local_model/storage/local_model_storage_file_checks.h"

namespace murmurel {

using namespace local_model_storage;
using Error = LocalModelManagedStorageError;
using Op = LocalModelStorageOperation;

void LocalModelManagedStoragePOSIX::validateDirectory(const LocalModelStorageDirectoryDescriptor& descriptor,
                                                      bool requirePrivatePermissions) {
  EntryStatus status;
  if (const int result = statDescriptor(descriptor.fileSystem(), descriptor.rawValue(), &status); result < 0) {
    throwPosix(Op::statDirectory, result);
  }
  // Checks run in order: type, then owner against the effective user, then the exact mode. A mode
  // that differs from kPrivateFolderMode in any bit fails, whether it grants more or less.
  if (!status.isFolder()) throw Error::unexpectedFileType();
  if (status.owner != ::geteuid()) throw Error::ownershipMismatch();
  if (requirePrivatePermissions && status.permissions != kPrivateFolderMode) throw Error::unsafePermissions();
}

void LocalModelManagedStoragePOSIX::rejectSymlink(const LocalModelStorageDirectoryDescriptor& directory,
                                                  std::string_view name) {
  const std::string entry(name);
  EntryStatus status;
  if (const int result = statName(directory.fileSystem(), directory.rawValue(), entry.c_str(), &status); result < 0) {
    throwPosix(Op::statDirectoryComponent, result);
  }
  if (status.isSymbolicLink()) throw Error::symbolicLinkDetected();
}

void LocalModelManagedStoragePOSIX::rejectSymlinkIfPresent(const LocalModelStorageDirectoryDescriptor& directory,
                                                           std::string_view name) {
  try {
    rejectSymlink(directory, name);
  } catch (const Error& error) {
    // Only an ENOENT posixFailure is swallowed; symbolicLinkDetected and every other failure
    // propagate.
    if (!error.isPosixFailure(ENOENT)) throw;
  }
}

LocalModelManagedStoragePOSIX::OpenedDirectory LocalModelManagedStoragePOSIX::openOrCreatePrivateDirectory(
    const LocalModelStorageDirectoryDescriptor& parent, LocalModelManagedDirectoryID identifier) {
  const std::string name(localModelManagedDirectoryName(identifier));
  // Checked before anything is created, so a link at the name is reported as symbolicLinkDetected
  // instead of leading to a mkdir.
  rejectSymlinkIfPresent(parent, name);
  FileSystem& fileSystem = parent.fileSystem();

  bool created = false;
  int fd = openFolder(fileSystem, parent.rawValue(), name.c_str());
  // When the folder is missing it is created. An EEXIST from mkdir means another process made it
  // in between, so created stays false and the second open picks up its folder.
  if (fd == -ENOENT) {
    const int made = fileSystem.mkdirAt(parent.rawValue(), name.c_str(), kPrivateFolderMode);
    if (made < 0 && made != -EEXIST) throwPosix(Op::createPrivateDirectory, made);
    created = made == 0;
    fd = openFolder(fileSystem, parent.rawValue(), name.c_str());
  }
  // ELOOP here means the name became a link after the earlier check.
  if (fd == -ELOOP) throw Error::symbolicLinkDetected();
  if (fd < 0) throwPosix(Op::openPrivateDirectory, fd);

  LocalModelStorageDirectoryDescriptor descriptor(fileSystem, fd);
  // Created or found, the folder must pass the same owner and 0700 check before it is handed back.
  validateDirectory(descriptor, true);
  return {std::move(descriptor), created};
}

std::optional<std::string> LocalModelManagedStoragePOSIX::readRegularFile(
    const LocalModelStorageDirectoryDescriptor& directory, std::string_view name, std::size_t maximumBytes) {
  FileSystem& fileSystem = directory.fileSystem();
  const std::string entry(name);
  const int fd = fileSystem.openAt(directory.rawValue(), entry.c_str(), kReadOpen);
  // A missing file is the only case answered with nothing; every other open failure throws.
  if (fd == -ENOENT) return std::nullopt;
  if (fd == -ELOOP) throw Error::symbolicLinkDetected();
  if (fd < 0) throwPosix(Op::openRegularFile, fd);
  const LocalModelStorageOwnedDescriptor file(fileSystem, fd);

  EntryStatus status;
  // The first stat feeds the metadata checks; the second reads the size again for the limit test.
  if (const int result = statDescriptor(fileSystem, fd, &status); result < 0) throwPosix(Op::statRegularFile, result);
  validateRegularMetadata(status);
  if (const int result = statDescriptor(fileSystem, fd, &status); result < 0) throwPosix(Op::statReadFile, result);
  // A negative size is refused, and so is anything above the cap: with a cap of 1,048,576, a file
  // of exactly that size is read, while 1,048,577 bytes gives malformedState.
  if (status.size < 0 || static_cast<std::uint64_t>(status.size) > maximumBytes) throw Error::malformedState();
  // readToEnd receives the same cap as the size check.
  return readToEnd(fileSystem, fd, maximumBytes);
}

std::vector<std::string> LocalModelManagedStoragePOSIX::directoryEntryNames(
    const LocalModelStorageDirectoryDescriptor& directory) {
  return listEntryNames(directory.fileSystem(), directory.rawValue());
}

LocalModelStorageOwnedDescriptor LocalModelManagedStoragePOSIX::createExclusiveRegularFile(
    const LocalModelStorageDirectoryDescriptor& directory, std::string_view name) {
  FileSystem& fileSystem = directory.fileSystem();
  const std::string entry(name);
  // Created with kPrivateFileMode; EEXIST passes through throwPosix labelled createExclusiveFile.
  const int fd = fileSystem.openAt(directory.rawValue(), entry.c_str(), kExclusiveWriteCreate, kPrivateFileMode);
  if (fd == -ELOOP) throw Error::symbolicLinkDetected();
  if (fd < 0) throwPosix(Op::createExclusiveFile, fd);
  LocalModelStorageOwnedDescriptor file(fileSystem, fd);
  EntryStatus status;
  if (const int result = statDescriptor(fileSystem, fd, &status); result < 0) throwPosix(Op::statRegularFile, result);
  // Even a file this call just created must pass the regular-file metadata checks before its
  // descriptor is returned.
  validateRegularMetadata(status);
  return file;
}

void LocalModelManagedStoragePOSIX::writeAll(std::string_view data, const LocalModelStorageOwnedDescriptor& descriptor) {
  writeEverything(descriptor.fileSystem(), descriptor.rawValue(), data);
}

}  // namespace murmurel
