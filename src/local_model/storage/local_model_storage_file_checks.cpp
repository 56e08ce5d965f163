/*
 * Turns statx answers into EntryStatus records, applies the type, owner, link-count and mode rules
 * to regular files and folders, and wraps the store's raw open, list, read, write and fsync calls.
 * Every system call goes through the FileSystem passed in, so a test double can record or fail any
 * of them. FileSystem reports errors as negated errno values. The stat helpers and openFolder
 * return those values to the caller. The other helpers throw them through throwPosix as a
 * LocalModelManagedStorageError that names the failing step.
 */
#include "local_model/storage/local_model_storage_file_checks.h"

#include <dirent.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "base/sha256.h"
#include "local_model/storage/local_model_state_posix.h"

namespace murmurel::local_model_storage {
namespace {

using Error = LocalModelManagedStorageError;

// The statx fields toStatus reads: type and mode bits, owner, link count, inode and size.
constexpr unsigned int kStatusMask =
    STATX_TYPE | STATX_MODE | STATX_UID | STATX_NLINK | STATX_INO | STATX_SIZE;

// Splits stx_mode into its S_IFMT type bits and its nine permission bits; for example mode 0100600
// gives type S_IFREG and permissions 0600.
EntryStatus toStatus(const struct statx& info) {
  EntryStatus status;
  status.type = info.stx_mode & S_IFMT;
  status.permissions = info.stx_mode & 0777;
  status.owner = info.stx_uid;
  status.linkCount = info.stx_nlink;
  status.size = static_cast<std::int64_t>(info.stx_size);
  // The same number fstat reports as st_dev, so identities recorded by either agree.
  status.identity.device = static_cast<std::uint64_t>(makedev(info.stx_dev_major, info.stx_dev_minor));
  status.identity.inode = info.stx_ino;
  return status;
}

}  // namespace

// An empty name with AT_EMPTY_PATH makes statx describe fd itself, which also works for an O_PATH
// descriptor opened with kFolderWalk. Returns 0 or the negated errno, and *status is written only
// on success.
int statDescriptor(FileSystem& fileSystem, int fd, EntryStatus* status) {
  struct statx info {};
  const int result = fileSystem.statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kStatusMask, &info);
  if (result < 0) return result;
  *status = toStatus(info);
  return 0;
}

// AT_SYMLINK_NOFOLLOW makes a link at name report S_IFLNK instead of its target's type, dangling
// links included. This is what lets the validators below tell a link apart from what it points to.
int statName(FileSystem& fileSystem, int dirFd, const char* name, EntryStatus* status) {
  struct statx info {};
  const int result = fileSystem.statx(dirFd, name, AT_SYMLINK_NOFOLLOW, kStatusMask, &info);
  if (result < 0) return result;
  *status = toStatus(info);
  return 0;
}

// Callers pass the negative result as FileSystem returned it, and the sign is flipped back here,
// so -13 becomes code 13 in the error.
void throwPosix(LocalModelStorageOperation operation, int negatedErrno) {
  throw Error::posixFailure(operation, -negatedErrno);
}

int openFolder(FileSystem& fileSystem, int dirFd, const char* name, int flags) {
  const int fd = fileSystem.openAt(dirFd, name, flags);
  // Only ENOTDIR is ambiguous; a descriptor and every other errno are returned unchanged.
  if (fd != -ENOTDIR) return fd;
  EntryStatus status;
  // If this second look fails or shows anything but a link, the original ENOTDIR is returned, so a
  // plain file in place of a folder still reports code 20.
  if (statName(fileSystem, dirFd, name, &status) == 0 && status.isSymbolicLink()) return -ELOOP;
  return fd;
}

void validateRegularMetadata(const EntryStatus& status) {
  // The link check runs before the type check, so a link gets its own error instead of
  // unexpectedFileType.
  if (status.isSymbolicLink()) throw Error::symbolicLinkDetected();
  if (!status.isRegularFile()) throw Error::unexpectedFileType();
  if (status.owner != ::geteuid()) throw Error::ownershipMismatch();
  if (status.linkCount == 0) throw Error::pathIdentityChanged();
  if (status.linkCount > 1) throw Error::hardLinkDetected();
  if (status.permissions != kPrivateFileMode) throw Error::unsafePermissions();
}

// Has no link rule of its own: given a link's status it reports unexpectedFileType, and a link
// count of zero reports hardLinkDetected.
void validateRegularFileReadOnly(const EntryStatus& status) {
  if (!status.isRegularFile()) throw Error::unexpectedFileType();
  if (status.owner != ::geteuid()) throw Error::ownershipMismatch();
  if (status.linkCount != 1) throw Error::hardLinkDetected();
  if (status.permissions != kPrivateFileMode) throw Error::unsafePermissions();
}

// Checks no permission bits at all, only type and owner.
void validateDirectoryOwnershipAndType(const EntryStatus& status) {
  if (status.isSymbolicLink()) throw Error::symbolicLinkDetected();
  if (!status.isFolder()) throw Error::unexpectedFileType();
  if (status.owner != ::geteuid()) throw Error::ownershipMismatch();
}

std::vector<std::string> listEntryNames(FileSystem& fileSystem, int dirFd, const EntryListingOperations& operations) {
  // A new descriptor is opened on "." so the stream does not consume dirFd or move its position.
  const int fd = fileSystem.openAt(dirFd, ".", kFolderOpen);
  // ELOOP becomes symbolicLinkDetected; any other negative result throws with the step label the
  // caller chose.
  if (fd == -ELOOP) throw Error::symbolicLinkDetected();
  if (fd < 0) throwPosix(operations.openDescriptor, fd);

  DIR* stream = nullptr;
  // On success fdopendir takes over fd, so from then on only closedir releases it; on failure fd
  // is still ours and is closed by hand.
  if (const int result = fileSystem.fdopendir(fd, &stream); result < 0) {
    fileSystem.close(fd);
    throwPosix(operations.openStream, result);
  }
  // Names come in readdir order and include "." and ".."; nothing is sorted or filtered.
  std::vector<std::string> names;
  for (;;) {
    struct dirent* entry = nullptr;
    const int result = fileSystem.readdir(stream, &entry);
    if (result < 0) {
      // The stream is closed before throwing, so a failed read leaves no descriptor open.
      fileSystem.closedir(stream);
      throwPosix(operations.readStream, result);
    }
    // A null entry with no error marks the end of the folder.
    if (entry == nullptr) break;
    names.emplace_back(entry->d_name);
  }
  fileSystem.closedir(stream);
  return names;
}

// Reads from whatever offset fd has and makes no seek.
std::string readToEnd(FileSystem& fileSystem, int fd, std::size_t maximumBytes) {
  std::string data;
  char chunk[kReadChunkBytes];
  for (;;) {
    const ssize_t count = fileSystem.read(fd, chunk, sizeof chunk);
    // An interrupted read consumed nothing and is simply retried.
    if (count == -EINTR) continue;
    if (count < 0) throwPosix(LocalModelStorageOperation::readRegularFile, static_cast<int>(count));
    // End of file: an empty file returns an empty string, not an error.
    if (count == 0) return data;
    data.append(chunk, static_cast<std::size_t>(count));
    // The limit is checked after each append, so up to one chunk beyond it can be held. With
    // maximumBytes 20000, the first 16384-byte chunk passes, and the second brings the total to
    // 32768 and throws.
    if (data.size() > maximumBytes) throw Error::malformedState();
  }
}

// A short write advances the view by what was taken, so 3 bytes taken of 11 leave 8 for the next
// call. An empty view makes no write call.
void writeEverything(FileSystem& fileSystem, int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t count = fileSystem.write(fd, data.data(), data.size());
    // An interrupted write took nothing and is retried with the same bytes.
    if (count == -EINTR) continue;
    if (count < 0) throwPosix(LocalModelStorageOperation::writeRegularFile, static_cast<int>(count));
    // A write that takes nothing and reports no error would loop for ever; it is a
    // failure of the device as far as the store can tell.
    if (count == 0) throw Error::posixFailure(LocalModelStorageOperation::writeRegularFile, EIO);
    data.remove_prefix(static_cast<std::size_t>(count));
  }
}

void syncDescriptor(const LocalModelStorageOwnedDescriptor& descriptor, LocalModelStorageOperation operation) {
  // Goes through the FileSystem the descriptor was opened with, so a recording or failing double
  // also sees the fsync.
  if (const int result = descriptor.fileSystem().fsync(descriptor.rawValue()); result < 0) {
    throwPosix(operation, result);
  }
}

std::string sha256Text(std::string_view bytes) {
  // Views the chars as unsigned bytes without copying. The span has exactly bytes.size() bytes, so
  // embedded zero bytes are hashed too.
  return sha256Hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

LocalModelStateEnvelopeIdentity liveEnvelopeIdentity(const LocalModelStateEnvelopeDescriptors& envelope,
                                                     mode_t directoryPermissions) {
  // Built from the envelope's open descriptors, not by looking the names up again. Any of the
  // three checks may throw, and they run in order (folder, then payload, then manifest) because a
  // braced list evaluates left to right.
  return {LocalModelStatePOSIX::directoryIdentity(envelope.directory, directoryPermissions),
          LocalModelStatePOSIX::identity(envelope.payload), LocalModelStatePOSIX::identity(envelope.manifest)};
}

}  // namespace murmurel::local_model_storage
