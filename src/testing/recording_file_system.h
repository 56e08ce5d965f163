#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "testing/forwarding_file_system.h"

namespace murmurel::testing {

// Passes every call on and remembers, by absolute path, what was opened for writing,
// made, renamed into place or removed, and what was only read: a test hands it to the
// code under test and then knows every file that code wrote, and that it wrote nowhere
// else.
class RecordingFileSystem final : public ForwardingFileSystem {
 public:
  explicit RecordingFileSystem(FileSystem& next) : ForwardingFileSystem(next) {}

  int openAt(int dirFd, const char* path, int flags, mode_t mode = 0) override {
    const int opened = ForwardingFileSystem::openAt(dirFd, path, flags, mode);
    remember(writes(flags) ? written_ : read_, resolve(dirFd, path));
    return opened;
  }
  int openAt2(int dirFd, const char* path, int flags, std::uint64_t resolution) override {
    const int opened = ForwardingFileSystem::openAt2(dirFd, path, flags, resolution);
    remember(writes(flags) ? written_ : read_, resolve(dirFd, path));
    return opened;
  }
  int mkdirAt(int dirFd, const char* path, mode_t mode) override {
    remember(written_, resolve(dirFd, path));
    return ForwardingFileSystem::mkdirAt(dirFd, path, mode);
  }
  int renameAt2(int fromDirFd, const char* from, int toDirFd, const char* to, unsigned int flags) override {
    remember(written_, resolve(fromDirFd, from));
    remember(written_, resolve(toDirFd, to));
    return ForwardingFileSystem::renameAt2(fromDirFd, from, toDirFd, to, flags);
  }
  int unlinkAt(int dirFd, const char* path, int flags) override {
    remember(written_, resolve(dirFd, path));
    return ForwardingFileSystem::unlinkAt(dirFd, path, flags);
  }

  // Paths opened for writing, made, renamed from or to, or removed.
  std::set<std::filesystem::path> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  // Paths opened for reading only.
  std::set<std::filesystem::path> read() const {
    std::lock_guard lock(mutex_);
    return read_;
  }

 private:
  static bool writes(int flags) {
    return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  }
  static std::filesystem::path resolve(int dirFd, const char* path) {
    const std::filesystem::path relative(path);
    if (relative.is_absolute()) return relative.lexically_normal();
    std::error_code error;
    const std::filesystem::path base =
        dirFd == AT_FDCWD ? std::filesystem::current_path(error)
                          : std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(dirFd), error);
    return (base / relative).lexically_normal();
  }
  void remember(std::set<std::filesystem::path>& paths, std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    paths.insert(std::move(path));
  }

  mutable std::mutex mutex_;
  std::set<std::filesystem::path> written_;
  std::set<std::filesystem::path> read_;
};

}  // namespace murmurel::testing
