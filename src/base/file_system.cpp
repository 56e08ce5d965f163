/*
 * Implements FileSystem over the plain Linux calls, each answering the negated errno on failure.
 * Most calls go through `retrying`, which runs a call again when a signal interrupts it.
 * standard() holds the single process-wide instance. UniqueFd hands its descriptor back to the
 * file system that opened it, or to close(2) when it has none, and syncFolder chains open, fsync
 * and close for a folder.
 */
#include "base/file_system.h"

#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace murmurel {
namespace {

// The call's result, or the negated errno; interrupted calls run again.
template <typename Call>
auto retrying(Call call) -> decltype(call()) {
  // Any non-negative result is success, including a read of 0 bytes at the end of a file.
  for (;;) {
    const auto result = call();
    if (result >= 0) return result;
    // errno is read right after the failed call, before anything else can change it.
    if (errno != EINTR) return -errno;
  }
}

class PosixFileSystem final : public FileSystem {
 public:
  int openAt(int dirFd, const char* path, int flags, mode_t mode) override {
    return retrying([&] { return ::openat(dirFd, path, flags, mode); });
  }
  int close(int fd) override {
    // After EINTR the descriptor is already released on Linux; closing again could
    // close a descriptor another thread has just been given.
    if (::close(fd) == 0 || errno == EINTR) return 0;
    return -errno;
  }
  int duplicateCloseOnExec(int fd) override {
    const int result = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return result >= 0 ? result : -errno;
  }
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    return retrying([&] { return ::read(fd, buffer, size); });
  }
  ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) override {
    return retrying([&] { return ::pread(fd, buffer, size, offset); });
  }
  ssize_t write(int fd, const void* bytes, std::size_t size) override {
    return retrying([&] { return ::write(fd, bytes, size); });
  }
  off_t lseek(int fd, off_t offset, int whence) override {
    // Answers the new offset; lseek is not run through `retrying`.
    const off_t result = ::lseek(fd, offset, whence);
    return result >= 0 ? result : -errno;
  }
  int fsync(int fd) override {
    return retrying([&] { return ::fsync(fd); });
  }
  int ftruncate(int fd, off_t length) override {
    return retrying([&] { return ::ftruncate(fd, length); });
  }
  int fchmod(int fd, mode_t mode) override {
    return retrying([&] { return ::fchmod(fd, mode); });
  }
  int flock(int fd, int operation) override {
    return retrying([&] { return ::flock(fd, operation); });
  }
  int fstat(int fd, struct stat* info) override {
    return retrying([&] { return ::fstat(fd, info); });
  }
  int fstatAt(int dirFd, const char* path, struct stat* info, int flags) override {
    return retrying([&] { return ::fstatat(dirFd, path, info, flags); });
  }
  int statx(int dirFd, const char* path, int flags, unsigned int mask, struct statx* info) override {
    return retrying([&] { return ::statx(dirFd, path, flags, mask, info); });
  }
  int fstatfs(int fd, struct statfs* info) override {
    return retrying([&] { return ::fstatfs(fd, info); });
  }
  int mkdirAt(int dirFd, const char* path, mode_t mode) override {
    return retrying([&] { return ::mkdirat(dirFd, path, mode); });
  }
  int renameAt2(int fromDirFd, const char* from, int toDirFd, const char* to, unsigned int flags) override {
    // A plain rename goes through renameat, which every file system supports.
    if (flags == 0) return retrying([&] { return ::renameat(fromDirFd, from, toDirFd, to); });
    // A nonzero flag goes to renameat2, and -EINVAL or -ENOSYS is passed back for the caller to
    // fall back on.
    return retrying([&] { return ::renameat2(fromDirFd, from, toDirFd, to, flags); });
  }
  int unlinkAt(int dirFd, const char* path, int flags) override {
    return retrying([&] { return ::unlinkat(dirFd, path, flags); });
  }
  int linkAt(int fromDirFd, const char* from, int toDirFd, const char* to, int flags) override {
    return retrying([&] { return ::linkat(fromDirFd, from, toDirFd, to, flags); });
  }
  // On failure `*stream` is nullptr, and the descriptor stays with the caller to close.
  int fdopendir(int fd, DIR** stream) override {
    *stream = ::fdopendir(fd);
    return *stream != nullptr ? 0 : -errno;
  }
  int readdir(DIR* stream, struct dirent** entry) override {
    // The end of the stream and a failure both answer nullptr; only errno tells them apart.
    errno = 0;
    *entry = ::readdir(stream);
    // nullptr with errno still 0 means the end of the stream and answers 0; nullptr with errno set
    // answers -errno.
    return *entry != nullptr || errno == 0 ? 0 : -errno;
  }
  // Closing the stream also closes the descriptor it took over.
  int closedir(DIR* stream) override { return ::closedir(stream) == 0 ? 0 : -errno; }
  int cloneFile(int destFd, int sourceFd) override {
    return retrying([&] { return ::ioctl(destFd, FICLONE, sourceFd); });
  }
  ssize_t copyFileRange(int sourceFd, int destFd, std::size_t size) override {
    // Null offsets make the kernel use and advance both descriptors' own file offsets; flags must
    // be 0.
    return retrying([&] { return ::copy_file_range(sourceFd, nullptr, destFd, nullptr, size, 0); });
  }
  int openAt2(int dirFd, const char* path, int flags, std::uint64_t resolve) override {
    // The zeroed struct leaves the mode and the unused fields at 0; passing `sizeof how` tells the
    // kernel which layout of the struct is used.
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = resolve;
    // syscall answers -1 with errno set on failure, which is the form `retrying` expects.
    return retrying([&] { return static_cast<int>(::syscall(SYS_openat2, dirFd, path, &how, sizeof how)); });
  }
  ssize_t readLinkAt(int dirFd, const char* path, char* buffer, std::size_t size) override {
    return retrying([&] { return ::readlinkat(dirFd, path, buffer, size); });
  }
};

}  // namespace

FileSystem& FileSystem::standard() {
  // A function-local static, built on the first call and then shared by every caller for the life
  // of the process.
  static PosixFileSystem fileSystem;
  return fileSystem;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check, a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    close();
    fileSystem_ = other.fileSystem_;
    // Releasing the descriptor from `other` keeps it from closing the descriptor in its own
    // destructor.
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // Releasing first leaves `fd_` at -1 even if the close fails, so a second close answers 0.
  const int fd = release();
  if (fileSystem_ != nullptr) return fileSystem_->close(fd);
  // As the file system's own close: never retried, EINTR means it is closed.
  return ::close(fd) == 0 || errno == EINTR ? 0 : -errno;
}

void throwFileSystemError(int negatedErrno, std::string_view what) {
  // Turns the negated errno back into a positive code; for example, -ENOENT becomes ENOENT.
  throw std::system_error(-negatedErrno, std::generic_category(), std::string(what));
}

int syncFolder(FileSystem& fileSystem, int dirFd, const char* path) {
  // O_DIRECTORY makes the open fail on anything that is not a folder.
  const int fd = fileSystem.openAt(dirFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fd;
  UniqueFd folder(fileSystem, fd);
  const int synced = fileSystem.fsync(folder.get());
  const int closed = folder.close();
  // The close runs even after a failed fsync, but the fsync error wins: fsync -EIO with close 0
  // answers -EIO.
  return synced != 0 ? synced : closed;
}

}  // namespace murmurel
