// The steps of a writable open that concern the managed root itself: the walk to the
// application-support folder, the volume's rename capabilities, the mutation lease and
// the two markers.

#include <linux/magic.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "local_model/storage/local_model_managed_storage_posix.h"
#include "local_model/storage/local_model_storage_file_checks.h"

namespace murmurel {

using namespace local_model_storage;
using Error = LocalModelManagedStorageError;
using Op = LocalModelStorageOperation;

namespace {

// Network file systems. Linux has no call that asks a volume whether it renames
// exclusively; on these the name is checked by this machine while another one may
// create it, and their rename refuses RENAME_NOREPLACE or cannot honour it, so
// exclusivity cannot be promised. Local file systems check the name under the folder's
// lock and honour it; one that turns out not to makes the exclusive rename itself fail
// with exclusiveRenameUnsupported, and nothing is ever replaced.
bool refusesExclusiveRename(unsigned long type) {
  switch (type) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case V9FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case CODA_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// The local file systems known to implement RENAME_EXCHANGE.
bool swapsAtomically(unsigned long type) {
  switch (type) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

LocalModelStorageDirectoryDescriptor LocalModelManagedStoragePOSIX::openAbsoluteDirectory(
    const std::filesystem::path& path, LocalModelStorageBootstrapAuthority, FileSystem& fileSystem) {
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/') throw Error::pathMustBeAbsolute();

  std::vector<std::string> components;
  for (std::size_t start = 1; start <= text.size();) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string component = text.substr(start, end - start);
    start = end + 1;
    // A repeated or trailing separator names no folder.
    if (component.empty()) continue;
    if (component == "." || component == "..") throw Error::pathMustBeAbsolute();
    components.push_back(std::move(component));
  }

  // The folders on the way are opened only to be walked through (O_PATH): like the
  // kernel's own lookup, that needs the right to search them, not to read them. The
  // folder at the end is opened for reading, to be checked, locked and synced.
  const int rootFd = fileSystem.openAt(AT_FDCWD, "/", components.empty() ? kFolderOpen : kFolderWalk);
  if (rootFd == -ELOOP) throw Error::symbolicLinkDetected();
  if (rootFd < 0) throwPosix(Op::openFilesystemRoot, rootFd);
  LocalModelStorageDirectoryDescriptor current(fileSystem, rootFd);

  for (std::size_t index = 0; index < components.size(); ++index) {
    const char* component = components[index].c_str();
    EntryStatus status;
    if (const int result = statName(fileSystem, current.rawValue(), component, &status); result < 0) {
      throwPosix(Op::statDirectoryComponent, result);
    }
    if (status.isSymbolicLink()) throw Error::symbolicLinkDetected();
    const bool last = index + 1 == components.size();
    const int next = openFolder(fileSystem, current.rawValue(), component, last ? kFolderOpen : kFolderWalk);
    if (next == -ELOOP) throw Error::symbolicLinkDetected();
    if (next < 0) throwPosix(Op::openDirectoryComponent, next);
    current = LocalModelStorageDirectoryDescriptor(fileSystem, next);
  }
  return current;
}

LocalModelStorageOwnedDescriptor LocalModelManagedStoragePOSIX::acquireMutationLease(
    const LocalModelStorageDirectoryDescriptor& appSupport) {
  FileSystem& fileSystem = appSupport.fileSystem();
  // Close-on-exec: a plain dup would be inherited by every process spawned while the
  // lease is held (the worker among them) and keep the lock after this handle lets go.
  const int copy = fileSystem.duplicateCloseOnExec(appSupport.rawValue());
  if (copy < 0) throwPosix(Op::dupAppSupportForMutationLease, copy);
  LocalModelStorageOwnedDescriptor lease(fileSystem, copy);
  if (const int locked = fileSystem.flock(copy, LOCK_EX | LOCK_NB); locked < 0) {
    if (locked == -EWOULDBLOCK) throw Error::mutationLeaseUnavailable();
    throwPosix(Op::lockMutationLease, locked);
  }
  return lease;
}

LocalModelAtomicRenameSupport LocalModelManagedStoragePOSIX::atomicRenameSupport(
    const LocalModelStorageDirectoryDescriptor& directory) {
  struct statfs volume {};
  if (const int result = directory.fileSystem().fstatfs(directory.rawValue(), &volume); result < 0) {
    throwPosix(Op::readVolumeRenameCapabilities, result);
  }
  const auto type = static_cast<unsigned long>(volume.f_type);
  return {swapsAtomically(type), !refusesExclusiveRename(type)};
}

void LocalModelManagedStoragePOSIX::establishOwnershipMarker(const LocalModelStorageDirectoryDescriptor& root,
                                                             const std::function<void()>& beforeParentSync) {
  if (const auto existing = readRegularFile(root, kLocalModelOwnershipMarkerName, kLocalModelRootMarkerByteLimit)) {
    if (*existing != kLocalModelOwnershipMarkerContents) throw Error::unmanagedExistingRoot();
    return;
  }
  // A folder with content and no marker is someone else's (or a half-made root of ours
  // whose marker never got written); it is not taken over.
  for (const auto& name : directoryEntryNames(root)) {
    if (name != "." && name != "..") throw Error::unmanagedExistingRoot();
  }
  const auto marker = createExclusiveRegularFile(root, kLocalModelOwnershipMarkerName);
  writeAll(kLocalModelOwnershipMarkerContents, marker);
  syncDescriptor(marker, Op::fsyncOwnershipMarker);
  beforeParentSync();
  syncDescriptor(root, Op::fsyncManagedRoot);
}

void LocalModelManagedStoragePOSIX::establishMutationLeaseMarker(const LocalModelStorageDirectoryDescriptor& root,
                                                                 const std::function<void()>& beforeParentSync) {
  FileSystem& fileSystem = root.fileSystem();
  const std::string name(kLocalModelMutationLeaseMarkerName);
  bool created = false;
  int fd = fileSystem.openAt(root.rawValue(), name.c_str(), kReadWriteOpen);
  if (fd == -ENOENT) {
    fd = fileSystem.openAt(root.rawValue(), name.c_str(), kExclusiveReadWriteCreate, kPrivateFileMode);
    if (fd >= 0) {
      created = true;
    } else if (fd == -EEXIST) {
      // Made by someone else in between: opened, not counted as made here.
      fd = fileSystem.openAt(root.rawValue(), name.c_str(), kReadWriteOpen);
    }
  }
  if (fd == -ELOOP) throw Error::symbolicLinkDetected();
  if (fd < 0) throwPosix(Op::openMutationLease, fd);
  const LocalModelStorageOwnedDescriptor marker(fileSystem, fd);

  EntryStatus status;
  if (const int result = statDescriptor(fileSystem, fd, &status); result < 0) throwPosix(Op::statRegularFile, result);
  validateRegularMetadata(status);
  if (!created) return;
  syncDescriptor(marker, Op::fsyncMutationLease);
  beforeParentSync();
  syncDescriptor(root, Op::fsyncManagedRootForLease);
}

}  // namespace murmurel
