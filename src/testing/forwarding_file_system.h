/*
 * Each override hands its arguments unchanged to the FileSystem given at construction and returns
 * that call's answer as it comes, failures included. The class keeps no state beyond that
 * reference. A subclass such as FullVolumeFileSystem or RecordingFileSystem overrides a few calls
 * and reaches the next file system through the base-class method (ForwardingFileSystem::write and
 * so on), so wrappers can be stacked one over another.
 */
#pragma once

#include "base/file_system.h"

namespace murmurel::testing {

// Passes every call on to another file system. A test derives from it and overrides the
// one call whose answer it needs to choose (a volume reporting more free space than fits
// in 64 bits, a status with chosen numbers), leaving everything else real.
class ForwardingFileSystem : public FileSystem {
 public:
  // Only a reference is kept, so `next` must outlive this object. The default puts
  // FileSystem::standard() beneath.
  explicit ForwardingFileSystem(FileSystem& next = FileSystem::standard()) : next_(next) {}

  // The default `mode` of 0 applies only when a call goes through this static type. A call through
  // a FileSystem reference takes the default declared there, since default arguments are bound at
  // compile time.
  int openAt(int dirFd, const char* path, int flags, mode_t mode = 0) override {
    return next_.openAt(dirFd, path, flags, mode);
  }
  int close(int fd) override { return next_.close(fd); }
  int duplicateCloseOnExec(int fd) override { return next_.duplicateCloseOnExec(fd); }
  // Short reads and failure values pass through untouched. A subclass that wants to shorten or
  // fail a read overrides this method.
  ssize_t read(int fd, void* buffer, std::size_t size) override { return next_.read(fd, buffer, size); }
  ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) override {
    return next_.pread(fd, buffer, size, offset);
  }
  ssize_t write(int fd, const void* bytes, std::size_t size) override { return next_.write(fd, bytes, size); }
  off_t lseek(int fd, off_t offset, int whence) override { return next_.lseek(fd, offset, whence); }
  int fsync(int fd) override { return next_.fsync(fd); }
  int ftruncate(int fd, off_t length) override { return next_.ftruncate(fd, length); }
  int fchmod(int fd, mode_t mode) override { return next_.fchmod(fd, mode); }
  int flock(int fd, int operation) override { return next_.flock(fd, operation); }
  int fstat(int fd, struct stat* info) override { return next_.fstat(fd, info); }
  int fstatAt(int dirFd, const char* path, struct stat* info, int flags) override {
    return next_.fstatAt(dirFd, path, info, flags);
  }
  int statx(int dirFd, const char* path, int flags, unsigned int mask, struct statx* info) override {
    return next_.statx(dirFd, path, flags, mask, info);
  }
  int fstatfs(int fd, struct statfs* info) override { return next_.fstatfs(fd, info); }
  int mkdirAt(int dirFd, const char* path, mode_t mode) override { return next_.mkdirAt(dirFd, path, mode); }
  int renameAt2(int fromDirFd, const char* from, int toDirFd, const char* to, unsigned int flags) override {
    return next_.renameAt2(fromDirFd, from, toDirFd, to, flags);
  }
  int unlinkAt(int dirFd, const char* path, int flags) override { return next_.unlinkAt(dirFd, path, flags); }
  int linkAt(int fromDirFd, const char* from, int toDirFd, const char* to, int flags) override {
    return next_.linkAt(fromDirFd, from, toDirFd, to, flags);
  }
  int openAt2(int dirFd, const char* path, int flags, std::uint64_t resolve) override {
    return next_.openAt2(dirFd, path, flags, resolve);
  }
  ssize_t readLinkAt(int dirFd, const char* path, char* buffer, std::size_t size) override {
    return next_.readLinkAt(dirFd, path, buffer, size);
  }
  // The DIR handle the next file system stores in `*stream` is passed on as is, so readdir and
  // closedir must go to that same file system.
  int fdopendir(int fd, DIR** stream) override { return next_.fdopendir(fd, stream); }
  int readdir(DIR* stream, struct dirent** entry) override { return next_.readdir(stream, entry); }
  int closedir(DIR* stream) override { return next_.closedir(stream); }
  int cloneFile(int destFd, int sourceFd) override { return next_.cloneFile(destFd, sourceFd); }
  ssize_t copyFileRange(int sourceFd, int destFd, std::size_t size) override {
    return next_.copyFileRange(sourceFd, destFd, size);
  }

 private:
  // As a reference member, this makes copy assignment of the class implicitly deleted, while copy
  // construction still binds the copy to the same `next`.
  FileSystem& next_;
};

}  // namespace murmurel::testing
