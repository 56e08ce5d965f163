/*
 * Opens, reads, rewrites and identifies state files and envelope folders by name, relative to an
 * open state folder, through the FileSystem that the folder descriptor carries. Calls return a
 * negative errno on failure. A symbolic link (-ELOOP) becomes symbolicLinkDetected, and any other
 * failure becomes a posixFailure that names the operation. Each opened entry is stat'ed through
 * its own descriptor and checked. Files must pass validateRegularMetadata. Folders must pass the
 * ownership and type check and have exactly the requested permission bits. The open-or-create
 * calls create only after an ENOENT, and claimExclusive publishes with a rename that never
 * replaces an existing entry.
 */
#include "local_model/storage/local_model_state_posix.h"

#include <linux/fs.h>
#include <unistd.h>

#include <cerrno>

#include "local_model/storage/local_model_storage_file_checks.h"

namespace murmurel {

using namespace local_model_storage;
using Error = LocalModelManagedStorageError;
using Op = LocalModelStorageOperation;

namespace {

// Stats an open descriptor under `operation`.
EntryStatus statOpen(const LocalModelStorageOwnedDescriptor& descriptor, Op operation) {
  // Stats the file the descriptor refers to, not whatever its name leads to now.
  EntryStatus status;
  if (const int result = statDescriptor(descriptor.fileSystem(), descriptor.rawValue(), &status); result < 0) {
    throwPosix(operation, result);
  }
  return status;
}

// Stats `entry` by name relative to the state folder, without opening it.
EntryStatus statEntry(const LocalModelStateEntryID& entry, const LocalModelStorageDirectoryDescriptor& state,
                      Op operation) {
  EntryStatus status;
  if (const int result = statName(state.fileSystem(), state.rawValue(), entry.fileName.c_str(), &status); result < 0) {
    throwPosix(operation, result);
  }
  return status;
}

void requirePermissions(const EntryStatus& status, mode_t permissions) {
  // The requested mode is masked to 0777 and must match exactly. Against 0700, both 0750 and 0500
  // throw unsafePermissions.
  if (status.permissions != (permissions & 0777)) throw Error::unsafePermissions();
}

// A state file opened with `flags`: a link is symbolicLinkDetected, any other failure
// posixFailure(`operation`); then stat'ed under "stat_regular_file" and checked.
LocalModelStorageOwnedDescriptor openRegular(const LocalModelStateEntryID& entry,
                                             const LocalModelStorageDirectoryDescriptor& state, int flags,
                                             Op operation) {
  FileSystem& fileSystem = state.fileSystem();
  // The mode is passed for every open, but it applies only when `flags` create the file.
  const int fd = fileSystem.openAt(state.rawValue(), entry.fileName.c_str(), flags, kPrivateFileMode);
  // Checked before the general failure, so a link gets its own error instead of a posixFailure.
  if (fd == -ELOOP) throw Error::symbolicLinkDetected();
  if (fd < 0) throwPosix(operation, fd);
  LocalModelStorageOwnedDescriptor descriptor(fileSystem, fd);
  // Checked through the new descriptor, so the check covers the file that was actually opened.
  validateRegularMetadata(statOpen(descriptor, Op::statRegularFile));
  return descriptor;
}

}  // namespace

std::optional<std::string> LocalModelStatePOSIX::read(const LocalModelStateEntryID& entry,
                                                      const LocalModelStorageDirectoryDescriptor& state,
                                                      std::size_t maximumBytes) {
  FileSystem& fileSystem = state.fileSystem();
  const int fd = fileSystem.openAt(state.rawValue(), entry.fileName.c_str(), kReadOpen);
  // A missing file means no value and returns nullopt. openReadOnly, by contrast, throws a
  // posixFailure.
  if (fd == -ENOENT) return std::nullopt;
  if (fd == -ELOOP) throw Error::symbolicLinkDetected();
  if (fd < 0) throwPosix(Op::openRegularFile, fd);
  const LocalModelStorageOwnedDescriptor descriptor(fileSystem, fd);
  // The file's type and metadata are checked before any byte is read.
  validateRegularMetadata(statOpen(descriptor, Op::statRegularFile));
  return read(descriptor, maximumBytes);
}

std::string LocalModelStatePOSIX::read(const LocalModelStorageOwnedDescriptor& descriptor, std::size_t maximumBytes) {
  const EntryStatus status = statOpen(descriptor, Op::statReadFile);
  // The limit is checked against the stat'ed size before reading. With a limit of 4096, a size of
  // 4096 is read and 4097 gives malformedState.
  if (status.size < 0 || static_cast<std::uint64_t>(status.size) > maximumBytes) throw Error::malformedState();
  FileSystem& fileSystem = descriptor.fileSystem();
  // Rewinds, because the descriptor may already have been read or written. A seek that returns a
  // nonzero offset without an error is reported as -EIO.
  if (const off_t at = fileSystem.lseek(descriptor.rawValue(), 0, SEEK_SET); at != 0) {
    throwPosix(Op::seekReadFile, at < 0 ? static_cast<int>(at) : -EIO);
  }
  return readToEnd(fileSystem, descriptor.rawValue(), maximumBytes);
}

void LocalModelStatePOSIX::replaceContents(std::string_view data, const LocalModelStorageOwnedDescriptor& descriptor) {
  FileSystem& fileSystem = descriptor.fileSystem();
  // Seeks to the start and truncates to zero before writing, so shorter new data leaves no tail of
  // the old contents. Both failures are reported under truncateStateSlot.
  if (const off_t at = fileSystem.lseek(descriptor.rawValue(), 0, SEEK_SET); at != 0) {
    throwPosix(Op::truncateStateSlot, at < 0 ? static_cast<int>(at) : -EIO);
  }
  if (const int result = fileSystem.ftruncate(descriptor.rawValue(), 0); result < 0) {
    throwPosix(Op::truncateStateSlot, result);
  }
  write(data, descriptor);
}

void LocalModelStatePOSIX::write(std::string_view data, const LocalModelStorageOwnedDescriptor& descriptor) {
  // Writes at the descriptor's current offset without seeking or truncating; replaceContents adds
  // both.
  writeEverything(descriptor.fileSystem(), descriptor.rawValue(), data);
}

LocalModelStorageOwnedDescriptor LocalModelStatePOSIX::openReadWrite(const LocalModelStateEntryID& entry,
                                                                     const LocalModelStorageDirectoryDescriptor& state) {
  // Opens read-write, reporting failures under openStateSlot.
  return openRegular(entry, state, kReadWriteOpen, Op::openStateSlot);
}

LocalModelStorageOwnedDescriptor LocalModelStatePOSIX::openReadOnly(const LocalModelStateEntryID& entry,
                                                                    const LocalModelStorageDirectoryDescriptor& state) {
  // Opens read-only, reporting failures under openRegularFile.
  return openRegular(entry, state, kReadOpen, Op::openRegularFile);
}

LocalModelStatePOSIX::OpenedFile LocalModelStatePOSIX::openOrCreate(const LocalModelStateEntryID& entry,
                                                                    const LocalModelStorageDirectoryDescriptor& state) {
  try {
    // The flag is false when an existing file was opened.
    return {openReadWrite(entry, state), false};
  } catch (const Error& error) {
    // Only ENOENT leads on to the create. A link, bad metadata or any other failure is rethrown.
    if (!error.isPosixFailure(ENOENT)) throw;
  }
  // Created with the exclusive create flags, reporting failures under createStateSlot, and passed
  // through the same metadata check as an existing file.
  return {openRegular(entry, state, kExclusiveReadWriteCreate, Op::createStateSlot), true};
}

LocalModelStorageDirectoryDescriptor LocalModelStatePOSIX::openEnvelopeDirectory(
    const LocalModelStateEntryID& entry, const LocalModelStorageDirectoryDescriptor& state, mode_t permissions) {
  FileSystem& fileSystem = state.fileSystem();
  const int fd = openFolder(fileSystem, state.rawValue(), entry.fileName.c_str());
  if (fd == -ELOOP) throw Error::symbolicLinkDetected();
  if (fd < 0) throwPosix(Op::openStateEnvelope, fd);
  LocalModelStorageDirectoryDescriptor descriptor(fileSystem, fd);
  // The folder is stat'ed through its descriptor, then checked for ownership, type and exact
  // permissions.
  const EntryStatus status = statOpen(descriptor, Op::statStateEnvelope);
  validateDirectoryOwnershipAndType(status);
  requirePermissions(status, permissions);
  return descriptor;
}

LocalModelStatePOSIX::OpenedDirectory LocalModelStatePOSIX::openOrCreateEnvelopeDirectory(
    const LocalModelStateEntryID& entry, const LocalModelStorageDirectoryDescriptor& state) {
  try {
    // An existing folder must already have kPrivateFolderMode, or unsafePermissions is thrown
    // instead of falling through to a create.
    return {openEnvelopeDirectory(entry, state, kPrivateFolderMode), false};
  } catch (const Error& error) {
    if (!error.isPosixFailure(ENOENT)) throw;
  }
  // Unlike the managed root's folders, an envelope folder that appears in between is
  // not taken over: only the holder of the mutation lease creates envelopes.
  if (const int made = state.fileSystem().mkdirAt(state.rawValue(), entry.fileName.c_str(), kPrivateFolderMode);
      made < 0) {
    throwPosix(Op::createStateEnvelope, made);
  }
  // The new folder is opened again through the same checks, so it is returned only if its
  // ownership, type and mode pass.
  return {openEnvelopeDirectory(entry, state, kPrivateFolderMode), true};
}

LocalModelStateFileIdentity LocalModelStatePOSIX::identity(const LocalModelStorageOwnedDescriptor& descriptor) {
  const EntryStatus status = statOpen(descriptor, Op::statFileIdentity);
  // The file must pass the regular-file check before its identity is returned.
  validateRegularMetadata(status);
  return status.identity;
}

LocalModelStateFileIdentity LocalModelStatePOSIX::directoryIdentity(
    const LocalModelStorageDirectoryDescriptor& descriptor, mode_t permissions) {
  // Both the type and the exact mode must hold before the identity is returned.
  const EntryStatus status = statOpen(descriptor, Op::statStateEnvelopeIdentity);
  validateDirectoryOwnershipAndType(status);
  requirePermissions(status, permissions);
  return status.identity;
}

std::optional<LocalModelStateFileIdentity> LocalModelStatePOSIX::validatedIdentityIfPresent(
    const LocalModelStateEntryID& entry, const LocalModelStorageDirectoryDescriptor& state) {
  FileSystem& fileSystem = state.fileSystem();
  const int fd = fileSystem.openAt(state.rawValue(), entry.fileName.c_str(), kReadOpen);
  // As with read, a missing file is reported as nullopt rather than as an error.
  if (fd == -ENOENT) return std::nullopt;
  if (fd == -ELOOP) throw Error::symbolicLinkDetected();
  if (fd < 0) throwPosix(Op::openStateFileIdentity, fd);
  const LocalModelStorageOwnedDescriptor descriptor(fileSystem, fd);
  const EntryStatus status = statOpen(descriptor, Op::statStateFile);
  validateRegularMetadata(status);
  return status.identity;
}

LocalModelStateFileIdentity LocalModelStatePOSIX::validatedDirectoryIdentity(
    const LocalModelStateEntryID& entry, const LocalModelStorageDirectoryDescriptor& state, mode_t permissions) {
  // Checks the folder by name without opening it, using exact permissions.
  const EntryStatus status = statEntry(entry, state, Op::statStateEnvelope);
  validateDirectoryOwnershipAndType(status);
  requirePermissions(status, permissions);
  return status.identity;
}

LocalModelStatePOSIX::DirectoryMetadata LocalModelStatePOSIX::directoryMetadata(
    const LocalModelStateEntryID& entry, const LocalModelStorageDirectoryDescriptor& state) {
  // Unlike validatedDirectoryIdentity, the mode is returned without being checked, so the caller
  // can decide what a wrong mode means.
  const EntryStatus status = statEntry(entry, state, Op::statStateEnvelope);
  validateDirectoryOwnershipAndType(status);
  return {status.identity, status.permissions};
}

LocalModelStateDirectorySnapshot LocalModelStatePOSIX::snapshot(const LocalModelStorageDirectoryDescriptor& state) {
  // Lists the names directly under the state folder.
  const auto names = listEntryNames(state.fileSystem(), state.rawValue());
  return {{names.begin(), names.end()}};
}

void LocalModelStatePOSIX::claimExclusive(const LocalModelStateEntryID& from, const LocalModelStateEntryID& to,
                                          const LocalModelStorageDirectoryDescriptor& state) {
  // renameat2 never follows a link in either name, so RENAME_NOREPLACE is all of the
  // exclusive, no-follow rename. A file system without it answers EINVAL (or ENOSYS on
  // an old kernel) rather than ENOTSUP.
  const int result = state.fileSystem().renameAt2(state.rawValue(), from.fileName.c_str(), state.rawValue(),
                                                  to.fileName.c_str(), RENAME_NOREPLACE);
  // The rename succeeded, so `to` now names what `from` did.
  if (result == 0) return;
  // All four codes mean the file system cannot perform an exclusive rename, so they map to a
  // single error.
  if (result == -EINVAL || result == -ENOSYS || result == -EOPNOTSUPP || result == -ENOTSUP) {
    throw Error::exclusiveRenameUnsupported();
  }
  // Every other failure, including an existing `to`, becomes a claimStateEntry posixFailure.
  throwPosix(Op::claimStateEntry, result);
}

}  // namespace murmurel
