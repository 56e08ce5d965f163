#pragma once

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_system.h"

namespace murmurel::testing {

enum class FileSystemCall {
  openAt,
  close,
  duplicateCloseOnExec,
  read,
  pread,
  write,
  fsync,
  ftruncate,
  fchmod,
  flock,
  fstat,
  fstatAt,
  statx,
  fstatfs,
  mkdirAt,
  renameAt2,
  unlinkAt,
  linkAt,
  openAt2,
  readLinkAt,
  lseek,
  fdopendir,
  readdir,
  closedir,
  cloneFile,
  copyFileRange,
};

std::string_view toString(FileSystemCall call);

// One call that reached the file system (or was failed on its way there).
struct FileSystemEvent {
  FileSystemCall call = FileSystemCall::openAt;
  // The path the call acted on; for a descriptor, the path it was opened under.
  std::string path;
  // renameAt2 only: the new name.
  std::string toPath;
  int flags = 0;
  // What the call answered: the real result, or the injected negated errno.
  long result = 0;
};

// A call to fail: the `occurrence`-th call of that kind whose path contains
// `pathContains` (any path when empty) answers -error instead of reaching the disk,
// and so does every later one when `persistent`. With `answer` set, the call does not
// reach the disk either and answers that value instead: a write that takes no byte, a
// read that comes back short without an error.
struct FileSystemFault {
  FileSystemCall call = FileSystemCall::write;
  int error = EIO;
  std::string pathContains;
  int occurrence = 1;
  bool persistent = false;
  std::optional<long> answer = std::nullopt;
};

// Passes every call on to another file system (the real one by default) and records
// it, except for the calls it was told to fail. Safe to use from several threads.
class FaultInjectingFileSystem final : public FileSystem {
 public:
  explicit FaultInjectingFileSystem(FileSystem& next = FileSystem::standard()) : next_(next) {}

  void failOn(FileSystemFault fault);
  void clearFaults();

  std::vector<FileSystemEvent> events() const;
  void clearEvents();
  // What changed the disk or made it durable, in order, one line per call, with paths
  // below `root` written relative to it:
  //   "mkdir a", "create a/.f.tmp-1A2B3C4D", "fchmod …", "write …", "fsync …",
  //   "ftruncate …", "rename from -> to", "unlink …", "clone dest <- source",
  //   "copy source -> dest", "tmpfile a/(unnamed)", "link a/(unnamed) -> a/name"
  // A file made with O_TMPFILE goes by "(unnamed)" in its folder, also when it is
  // linked through "/proc/self/fd/N".
  // A call that failed, injected or not, ends in " !" and the errno's name ("fsync a !EIO").
  std::vector<std::string> trace(const std::filesystem::path& root = {}) const;

  int openAt(int dirFd, const char* path, int flags, mode_t mode = 0) override;
  int close(int fd) override;
  int duplicateCloseOnExec(int fd) override;
  ssize_t read(int fd, void* buffer, std::size_t size) override;
  ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) override;
  ssize_t write(int fd, const void* bytes, std::size_t size) override;
  int fsync(int fd) override;
  int ftruncate(int fd, off_t length) override;
  int fchmod(int fd, mode_t mode) override;
  int flock(int fd, int operation) override;
  int fstat(int fd, struct stat* info) override;
  int fstatAt(int dirFd, const char* path, struct stat* info, int flags) override;
  int statx(int dirFd, const char* path, int flags, unsigned int mask, struct statx* info) override;
  int fstatfs(int fd, struct statfs* info) override;
  int mkdirAt(int dirFd, const char* path, mode_t mode) override;
  int renameAt2(int fromDirFd, const char* from, int toDirFd, const char* to, unsigned int flags) override;
  int unlinkAt(int dirFd, const char* path, int flags) override;
  int linkAt(int fromDirFd, const char* from, int toDirFd, const char* to, int flags) override;
  int openAt2(int dirFd, const char* path, int flags, std::uint64_t resolve) override;
  ssize_t readLinkAt(int dirFd, const char* path, char* buffer, std::size_t size) override;
  off_t lseek(int fd, off_t offset, int whence) override;
  int fdopendir(int fd, DIR** stream) override;
  int readdir(DIR* stream, struct dirent** entry) override;
  int closedir(DIR* stream) override;
  int cloneFile(int destFd, int sourceFd) override;
  ssize_t copyFileRange(int sourceFd, int destFd, std::size_t size) override;

 private:
  struct ArmedFault {
    FileSystemFault fault;
    int seen = 0;
  };

  std::string pathOf(int fd) const;
  std::string pathOf(DIR* stream) const;
  std::string resolve(int dirFd, const char* path) const;
  // What to answer instead of making the call, or nothing to make it.
  std::optional<long> injected(FileSystemCall call, const std::string& path, const std::string& toPath = {});
  void record(FileSystemEvent event);

  template <typename Call>
  long run(FileSystemCall call, std::string path, int flags, Call real, std::string toPath = {});

  FileSystem& next_;
  mutable std::mutex mutex_;
  std::vector<ArmedFault> faults_;
  std::vector<FileSystemEvent> events_;
  std::map<int, std::string> openPaths_;
  std::map<DIR*, std::string> streamPaths_;
};

}  // namespace murmurel::testing
