// Hashing, staging and verification of the blob store.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <span>

#include "base/cancellation.h"
#include "base/sha256.h"
#include "local_model/storage/local_model_artifact_repository_error.h"
#include "local_model/storage/local_model_managed_artifact_store.h"
#include "local_model/storage/local_model_managed_artifact_store_internal.h"
#include "local_model/storage/local_model_managed_storage_error.h"

namespace murmurel {

using Error = LocalModelManagedStorageError;
using Operation = LocalModelStorageOperation;

namespace local_model_artifact_store {

// The length is checked first, so a 63- or 65-character string fails before any character is
// looked at; 'A' to 'F' fail as well, so only the lower-case form passes.
bool isLowerHexDigest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Lower-cases whatever `toString` yields. The cast to unsigned char keeps `std::tolower` defined
// for every byte value.
std::string lowerCaseUuid(const Uuid& uuid) {
  std::string text = uuid.toString();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Parses and then renders again, so text passes only when it is exactly the lower-cased canonical
// form. A UUID that parses but is upper-case or written differently is rejected, which keeps one
// name per UUID.
bool isCanonicalLowerCaseUuid(std::string_view text) {
  const auto parsed = Uuid::parse(text);
  return parsed && lowerCaseUuid(*parsed) == text;
}

// Keeps device, inode, size and change time beside the digest. `measure` compares these numbers
// with an expected identity to reuse a digest without reading the blob.
LocalModelArtifactFileIdentity identityOf(const struct stat& status, std::string digest) {
  return {static_cast<std::uint64_t>(status.st_dev),
          static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::int64_t>(status.st_size),
          std::move(digest),
          static_cast<std::int64_t>(status.st_ctim.tv_sec),
          static_cast<std::int64_t>(status.st_ctim.tv_nsec)};
}

// Both times are compared to the nanosecond. A write that leaves the size unchanged still moves
// the modification or change time, so a file rewritten between the two statuses fails this test.
bool sameContentStatus(const struct stat& before, const struct stat& after) {
  return before.st_dev == after.st_dev && before.st_ino == after.st_ino && before.st_size == after.st_size &&
         before.st_mtim.tv_sec == after.st_mtim.tv_sec && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec &&
         before.st_ctim.tv_sec == after.st_ctim.tv_sec && before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

// Callers check this before each chunk, so a stop or an inactive operation takes effect after at
// most one chunk of 1048576 bytes.
void requireLive(const std::stop_token& token, const LocalModelOperationHandle& operation) {
  if (token.stop_requested() || !operation.isActive()) throw CancellationError{};
}

}  // namespace local_model_artifact_store

using namespace local_model_artifact_store;

namespace {

// What a volume answers when it cannot share extents between these two files, or cannot
// copy between them in the kernel: the bytes are then copied the plain way.
bool volumeCannot(int negatedErrno) {
  // The file system calls return a negated errno. Only these four values choose the fallback; any
  // other negative result stays a real failure.
  return negatedErrno == -EXDEV || negatedErrno == -EINVAL || negatedErrno == -EOPNOTSUPP || negatedErrno == -ENOSYS;
}

}  // namespace

std::string LocalModelManagedArtifactStore::hash(std::stop_token token, int fd,
                                                 const LocalModelOperationHandle& operation) const {
  FileSystem& files = fileSystem();
  // The hash always covers the file from offset 0, whatever offset earlier reads left on the
  // descriptor.
  if (const off_t result = files.lseek(fd, 0, SEEK_SET); result < 0) {
    throw Error::posixFailure(Operation::rewindManagedArtifact, static_cast<int>(-result));
  }
  Sha256 digest;
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kLocalModelArtifactChunkBytes);
  for (;;) {
    requireLive(token, operation);
    // Zero means end of file; -EINTR retries the same read without consuming anything.
    const ssize_t count = files.read(fd, buffer.get(), kLocalModelArtifactChunkBytes);
    if (count == 0) break;
    if (count == -EINTR) continue;
    if (count < 0) throw Error::posixFailure(Operation::hashManagedArtifact, static_cast<int>(-count));
    digest.update(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(count)));
  }
  const Sha256Digest bytes = digest.finish();
  return toLowerHex(bytes);
}

LocalModelStorageOwnedDescriptor LocalModelManagedArtifactStore::openExternalSource(
    const std::filesystem::path& path) const {
  FileSystem& files = fileSystem();
  struct stat named {};
  // `lstat` reports a link at the path as a link rather than its target, so the S_ISREG test
  // rejects it.
  if (const int result = files.lstat(path, &named); result < 0) {
    throw Error::posixFailure(Operation::statExternalArtifact, -result);
  }
  if (!S_ISREG(named.st_mode) || named.st_uid != ::geteuid() || named.st_nlink != 1) {
    throw LocalModelArtifactRepositoryException(LocalModelArtifactRepositoryError::unsafeArtifact);
  }
  // If a link replaces the checked file after `lstat`, O_NOFOLLOW makes the open fail with ELOOP.
  // O_NONBLOCK keeps a FIFO put there from blocking the open.
  const int fd = files.open(path, kEntryOpenFlags);
  if (fd == -ELOOP) throw Error::symbolicLinkDetected();
  if (fd < 0) throw Error::posixFailure(Operation::openExternalArtifact, -fd);
  LocalModelStorageOwnedDescriptor descriptor(files, fd);
  const struct stat opened = validatedMetadata(fd, false);
  // Matching device and inode prove the opened file is the one `lstat` checked. A different file
  // renamed in between fails with pathIdentityChanged.
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) throw Error::pathIdentityChanged();
  return descriptor;
}

void LocalModelManagedArtifactStore::cloneOrCopy(std::stop_token token, const LocalModelStorageOwnedDescriptor& source,
                                                 std::string_view stagingName,
                                                 const LocalModelOperationHandle& operation) const {
  requireLive(token, operation);
  FileSystem& files = fileSystem();
  const std::string name(stagingName);
  // With O_EXCL, an entry already under the staging name makes creation fail instead of being
  // reused or truncated.
  const int fd = files.openAt(directory_.rawValue(), name.c_str(), kStagedCreateFlags, 0600);
  if (fd == -ELOOP) throw Error::symbolicLinkDetected();
  if (fd < 0) throw Error::posixFailure(Operation::createStagedArtifact, -fd);
  UniqueFd staged(files, fd);

  // A clone shares the source's extents: a model of gigabytes costs no copy where the
  // volume allows it (btrfs, XFS), and the staged copy is still verified on its own.
  const int cloned = files.cloneFile(staged.get(), source.rawValue());
  // A successful clone already holds every byte, so nothing is copied.
  if (cloned == 0) return;
  // The copy is tried only when the volume cannot clone between these files; every other error is
  // thrown.
  if (!volumeCannot(cloned)) throw Error::posixFailure(Operation::cloneStagedArtifact, -cloned);
  copyBytes(token, source.rawValue(), staged.get(), operation);
  // Not flushed here: prepareStagedArtifact does that once the copy is complete.
}

void LocalModelManagedArtifactStore::copyBytes(std::stop_token token, int source, int staged,
                                               const LocalModelOperationHandle& operation) const {
  FileSystem& files = fileSystem();
  // The copy starts from offset 0 even when the source descriptor was left elsewhere, for example
  // at the end after a hash.
  if (const off_t result = files.lseek(source, 0, SEEK_SET); result < 0) {
    throw Error::posixFailure(Operation::rewindSourceArtifact, static_cast<int>(-result));
  }
  // First in the kernel, which needs no buffer; both offsets advance, so a volume pair
  // that refuses it part-way on simply continues through the buffer from there.
  for (;;) {
    requireLive(token, operation);
    const ssize_t count = files.copyFileRange(source, staged, kLocalModelArtifactChunkBytes);
    if (count == 0) return;
    // Each positive count has advanced both offsets, so the loop simply asks for the next chunk.
    if (count > 0 || count == -EINTR) continue;
    // The buffered loop below resumes at the offsets the in-kernel copy reached, so no byte is
    // copied twice.
    if (volumeCannot(static_cast<int>(count))) break;
    throw Error::posixFailure(Operation::writeStagedArtifact, static_cast<int>(-count));
  }
  // The buffer is allocated only when the in-kernel copy is refused.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kLocalModelArtifactChunkBytes);
  for (;;) {
    requireLive(token, operation);
    const ssize_t count = files.read(source, buffer.get(), kLocalModelArtifactChunkBytes);
    if (count == 0) return;
    if (count == -EINTR) continue;
    if (count < 0) throw Error::posixFailure(Operation::readSourceArtifact, static_cast<int>(-count));
    std::size_t written = 0;
    // Short writes are resumed. For example, if a 1048576-byte read is written as 524288 bytes,
    // the next write sends the remaining 524288 bytes from buffer + 524288.
    while (written < static_cast<std::size_t>(count)) {
      const ssize_t result = files.write(staged, buffer.get() + written, static_cast<std::size_t>(count) - written);
      if (result == -EINTR) continue;
      if (result < 0) throw Error::posixFailure(Operation::writeStagedArtifact, static_cast<int>(-result));
      // A write that takes nothing would loop for ever.
      if (result == 0) throw Error::posixFailure(Operation::writeStagedArtifact, EIO);
      written += static_cast<std::size_t>(result);
    }
  }
}

void LocalModelManagedArtifactStore::prepareStagedArtifact(const LocalModelStorageOwnedDescriptor& staged) const {
  // This forces mode 0600 whatever the creation or clone produced. It is needed because
  // `validateStagedArtifact` requires exactly 0600 and would fail with unsafePermissions
  // otherwise.
  if (const int result = fileSystem().fchmod(staged.rawValue(), 0600); result < 0) {
    throw Error::posixFailure(Operation::chmodStagedArtifact, -result);
  }
  // The fsync makes the staged bytes durable before `publish` renames them to their final name.
  if (const int result = fileSystem().fsync(staged.rawValue()); result < 0) {
    throw Error::posixFailure(Operation::fsyncStagedArtifact, -result);
  }
}

std::string LocalModelManagedArtifactStore::validateStagedArtifact(std::stop_token token,
                                                                   const LocalModelStorageOwnedDescriptor& staged,
                                                                   const LocalModelPinnedArtifact& artifact,
                                                                   const LocalModelOperationHandle& operation,
                                                                   const std::function<void()>& afterFullHash) const {
  // The status is taken before hashing so it can be compared with a second status afterwards.
  const struct stat before = validatedMetadata(staged.rawValue(), true);
  // A wrong size fails without reading anything: a pin of 1000 bytes against a 999-byte staged
  // file throws integrityFailure at once.
  if (before.st_size != artifact.byteCount) {
    throw LocalModelArtifactRepositoryException(LocalModelArtifactRepositoryError::integrityFailure);
  }
  const std::string digest = hash(token, staged.rawValue(), operation);
  // The hook runs between the hash and the second status, so anything it changes in the file is
  // caught by the comparison on the next line.
  if (afterFullHash) afterFullHash();
  // Even when the digest matches the pin, a second status that differs from the first means the
  // hashed bytes may not be the file's current ones, and this also throws integrityFailure.
  if (digest != artifact.sha256 || !sameContentStatus(before, validatedMetadata(staged.rawValue(), true))) {
    throw LocalModelArtifactRepositoryException(LocalModelArtifactRepositoryError::integrityFailure);
  }
  // A stop that arrives after hashing still throws, instead of returning a digest for a cancelled
  // operation.
  requireLive(token, operation);
  return digest;
}

}  // namespace murmurel
