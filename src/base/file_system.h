#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace murmurel {

// The system calls that durable file work is made of, behind one interface so that a
// test can fail any of them and watch the order in which they happen (a write that
// must be synced before its rename, a folder that must be synced after it).
//
// The calls keep their POSIX meaning and arguments, with one difference: a failure is
// answered as the negated errno instead of -1 and errno, so that nothing between the
// call and its caller can clobber the error. Success answers what the call answers
// (a descriptor, a byte count, 0). EINTR is retried inside, except for close, which on
// Linux must never be retried.
//
// Everything is descriptor-relative (dirFd, or AT_FDCWD for a path of the process);
// the path-only forms below are shorthands for AT_FDCWD.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The plain POSIX calls. Only an executable's main and the test fixtures choose it;
  // everything else is handed the file system it works on.
  static FileSystem& standard();

  virtual int openAt(int dirFd, const char* path, int flags, mode_t mode = 0) = 0;
  virtual int close(int fd) = 0;
  // fcntl(F_DUPFD_CLOEXEC): a second descriptor of the same open file, never inherited by
  // a child process (a plain dup would be).
  virtual int duplicateCloseOnExec(int fd) = 0;
  virtual ssize_t read(int fd, void* buffer, std::size_t size) = 0;
  virtual ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) = 0;
  virtual ssize_t write(int fd, const void* bytes, std::size_t size) = 0;
  virtual off_t lseek(int fd, off_t offset, int whence) = 0;
  virtual int fsync(int fd) = 0;
  virtual int ftruncate(int fd, off_t length) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  // Blocking lock requests are retried when a signal interrupts them.
  virtual int flock(int fd, int operation) = 0;
  virtual int fstat(int fd, struct stat* info) = 0;
  virtual int fstatAt(int dirFd, const char* path, struct stat* info, int flags) = 0;
  virtual int statx(int dirFd, const char* path, int flags, unsigned int mask, struct statx* info) = 0;
  virtual int fstatfs(int fd, struct statfs* info) = 0;
  virtual int mkdirAt(int dirFd, const char* path, mode_t mode) = 0;
  // flags 0 is a plain rename; RENAME_NOREPLACE and RENAME_EXCHANGE answer -EINVAL or
  // -ENOSYS where the volume cannot do them.
  virtual int renameAt2(int fromDirFd, const char* from, int toDirFd, const char* to, unsigned int flags) = 0;
  // AT_REMOVEDIR removes an empty folder.
  virtual int unlinkAt(int dirFd, const char* path, int flags) = 0;
  // linkat(2): a new name for an existing file (with AT_SYMLINK_FOLLOW through
  // "/proc/self/fd/N", a name for a file made with O_TMPFILE). A file system that cannot
  // answers -ENOSYS.
  virtual int linkAt(int fromDirFd, const char* from, int toDirFd, const char* to, int flags) {
    (void)fromDirFd, (void)from, (void)toDirFd, (void)to, (void)flags;
    return -ENOSYS;
  }
  // openat2(2): opens like openAt, with `resolve` (RESOLVE_* flags) restricting how
  // the path may be walked. A kernel or file system that cannot answers -ENOSYS.
  virtual int openAt2(int dirFd, const char* path, int flags, std::uint64_t resolve) {
    (void)dirFd, (void)path, (void)flags, (void)resolve;
    return -ENOSYS;
  }
  // readlinkat(2): the target of a symbolic link, not terminated, cut at `size` bytes;
  // answers its length. A file system that cannot answers -ENOSYS.
  virtual ssize_t readLinkAt(int dirFd, const char* path, char* buffer, std::size_t size) {
    (void)dirFd, (void)path, (void)buffer, (void)size;
    return -ENOSYS;
  }
  // A directory stream over an open folder. fdopendir takes `fd` over only when it
  // succeeds; closedir closes it. readdir answers 0 with the next entry, 0 with nullptr at
  // the end, or the negated errno.
  virtual int fdopendir(int fd, DIR** stream) = 0;
  virtual int readdir(DIR* stream, struct dirent** entry) = 0;
  virtual int closedir(DIR* stream) = 0;
  // ioctl(FICLONE): `destFd` (open for writing) shares the extents of `sourceFd`.
  // -EOPNOTSUPP, -EXDEV, -EINVAL or -ENOSYS where the volumes cannot do it.
  virtual int cloneFile(int destFd, int sourceFd) = 0;
  // copy_file_range from the current offset of `sourceFd` to that of `destFd`, both
  // advanced: the number of bytes copied (0 at the end of the source).
  virtual ssize_t copyFileRange(int sourceFd, int destFd, std::size_t size) = 0;

  int open(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    return openAt(AT_FDCWD, path.c_str(), flags, mode);
  }
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    return renameAt2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0);
  }
  int unlink(const std::filesystem::path& path) { return unlinkAt(AT_FDCWD, path.c_str(), 0); }
  int lstat(const std::filesystem::path& path, struct stat* info) {
    return fstatAt(AT_FDCWD, path.c_str(), info, AT_SYMLINK_NOFOLLOW);
  }
};

// Owns one descriptor and closes it through the file system that opened it; a
// descriptor made by a plain system call (a socket, a pipe, an event descriptor) is
// owned without one and closed by a plain close(2). A negative descriptor owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  UniqueFd(FileSystem& fileSystem, int fd) : fileSystem_(&fileSystem), fd_(fd) {}
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { close(); }
  UniqueFd(UniqueFd&& other) noexcept : fileSystem_(other.fileSystem_), fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now: 0 or the negated errno. The descriptor is gone either way; a failed
  // close can still mean that written data did not reach the disk.
  int close();

 private:
  FileSystem* fileSystem_ = nullptr;
  int fd_ = -1;
};

// Throws std::system_error for the negated errno of a failed call, naming `what`.
[[noreturn]] void throwFileSystemError(int negatedErrno, std::string_view what);

// Opens the folder and fsyncs it, so that the entries made or renamed in it survive a
// power loss. Answers 0 or the negated errno.
int syncFolder(FileSystem& fileSystem, int dirFd, const char* path);

}  // namespace murmurel
