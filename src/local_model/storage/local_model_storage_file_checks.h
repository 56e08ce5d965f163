#pragma once

// What every primitive of the model store checks about an entry, and the open modes it
// uses. Shared by the primitives of this library; other modules use the primitives.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_system.h"
#include "local_model/storage/local_model_managed_storage_error.h"
#include "local_model/storage/local_model_state_documents.h"
#include "local_model/storage/local_model_state_records.h"
#include "local_model/storage/local_model_storage_descriptor.h"

namespace murmurel::local_model_storage {

// The mode of a state file's envelope folder once its content is complete: read-only,
// so that nothing rewrites a published envelope in place.
inline constexpr mode_t kProtectedFolderMode = 0400;

// The only open modes of the store: none follows a symbolic link, none is inherited.
// Opens of an existing entry add O_NONBLOCK and O_NOCTTY: a FIFO planted under a name of
// the store must not hang the open (its type is refused right after), and a terminal
// must not become the process's controlling one. Regular files ignore both.
inline constexpr int kFolderOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A folder passed through on the way to another: usable only as the base of the next
// lookup and for statx.
inline constexpr int kFolderWalk = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
inline constexpr int kReadOpen = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
inline constexpr int kReadWriteOpen = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
inline constexpr int kExclusiveWriteCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
inline constexpr int kExclusiveReadWriteCreate = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

inline constexpr std::size_t kReadChunkBytes = 16384;

// What one statx answered about an entry.
struct EntryStatus {
  mode_t type = 0;         // the S_IFMT bits
  mode_t permissions = 0;  // the nine permission bits
  uid_t owner = 0;
  std::uint64_t linkCount = 0;
  std::int64_t size = 0;
  LocalModelStateFileIdentity identity;

  bool isRegularFile() const { return type == S_IFREG; }
  bool isFolder() const { return type == S_IFDIR; }
  bool isSymbolicLink() const { return type == S_IFLNK; }
};

// statx of an open descriptor, or of a name in a folder without following it.
// 0 or the negated errno.
int statDescriptor(FileSystem& fileSystem, int fd, EntryStatus* status);
int statName(FileSystem& fileSystem, int dirFd, const char* name, EntryStatus* status);

// Throws posixFailure(operation, code) for a negated errno.
[[noreturn]] void throwPosix(LocalModelStorageOperation operation, int negatedErrno);

// A no-follow open of a folder. Linux answers ENOTDIR, not ELOOP, for a symbolic link
// opened with O_DIRECTORY | O_NOFOLLOW; the name is looked at again so that a link is
// reported as one (-ELOOP) and anything else keeps its ENOTDIR.
int openFolder(FileSystem& fileSystem, int dirFd, const char* name, int flags = kFolderOpen);

// The rules of a regular file that the store writes or holds open: not a link, a
// regular file, owned by the effective user, exactly one link (none left means it was
// removed under us), mode 0600. The first failing rule decides.
void validateRegularMetadata(const EntryStatus& status);
// The read-only opener's rules: any link count other than one is a hard link.
void validateRegularFileReadOnly(const EntryStatus& status);
// Not a link, a folder, owned by the effective user.
void validateDirectoryOwnershipAndType(const EntryStatus& status);

// The operations a failed listing reports, by step.
struct EntryListingOperations {
  LocalModelStorageOperation openDescriptor = LocalModelStorageOperation::openDirectoryStreamDescriptor;
  LocalModelStorageOperation openStream = LocalModelStorageOperation::openDirectoryStream;
  LocalModelStorageOperation readStream = LocalModelStorageOperation::readDirectoryStream;
};

// Every name of the folder, through a descriptor of its own opened on ".", so the
// caller's descriptor and its position stay untouched.
std::vector<std::string> listEntryNames(FileSystem& fileSystem, int dirFd,
                                        const EntryListingOperations& operations = {});

// Reads from the current offset to the end in chunks, refusing more than `maximumBytes` (also when
// the file grows while it is read).
std::string readToEnd(FileSystem& fileSystem, int fd, std::size_t maximumBytes);

// Writes every byte, retrying EINTR; a write that answers 0 fails with EIO instead of
// looping.
void writeEverything(FileSystem& fileSystem, int fd, std::string_view data);

// fsyncs the descriptor; a failure is posixFailure(operation, errno).
void syncDescriptor(const LocalModelStorageOwnedDescriptor& descriptor, LocalModelStorageOperation operation);

// The lower-case hexadecimal SHA-256 of the bytes.
std::string sha256Text(std::string_view bytes);

// The identities of an open envelope as they are now: its folder (which must have
// exactly `directoryPermissions`), "payload" and "manifest.json" (which must pass the
// regular-file checks).
LocalModelStateEnvelopeIdentity liveEnvelopeIdentity(const LocalModelStateEnvelopeDescriptors& envelope,
                                                     mode_t directoryPermissions);

}  // namespace murmurel::local_model_storage
