/*
 * Wraps another file-system layer, next_, records every call as an event with a readable path, and
 * can make a chosen call return an injected result instead. Paths come from openPaths_ and
 * streamPaths_, which map descriptors and directory streams to the path they were opened under.
 * The open, duplicate, close, fdopendir and closedir wrappers keep those maps current. Faults
 * armed with failOn are matched by call and path substring, each with its own count. trace turns
 * the event log into one line per changing call. One mutex guards the faults, the events and both
 * maps, but it is never held across a real call.
 */
#include "testing/fault_injecting_file_system.h"

#include <string.h>

#include <utility>

namespace murmurel::testing {
namespace {

// With root "/r", the path "/r/a/b" gives "a/b" and "/r" gives ".". The path "/rx/a" stays whole,
// because the prefix includes the slash.
std::string relativeTo(const std::string& path, const std::filesystem::path& root) {
  if (root.empty()) return path;
  if (path == root.string()) return ".";
  const std::string prefix = root.string() + "/";
  if (path.rfind(prefix, 0) == 0) return path.substr(prefix.size());
  return path;
}

}  // namespace

// After a switch that covers each enumerator, "unknown" is only reached for a value cast from
// outside the enumeration.
std::string_view toString(FileSystemCall call) {
  switch (call) {
    case FileSystemCall::openAt: return "openAt";
    case FileSystemCall::close: return "close";
    case FileSystemCall::duplicateCloseOnExec: return "duplicateCloseOnExec";
    case FileSystemCall::read: return "read";
    case FileSystemCall::pread: return "pread";
    case FileSystemCall::write: return "write";
    case FileSystemCall::fsync: return "fsync";
    case FileSystemCall::ftruncate: return "ftruncate";
    case FileSystemCall::fchmod: return "fchmod";
    case FileSystemCall::flock: return "flock";
    case FileSystemCall::fstat: return "fstat";
    case FileSystemCall::fstatAt: return "fstatAt";
    case FileSystemCall::statx: return "statx";
    case FileSystemCall::fstatfs: return "fstatfs";
    case FileSystemCall::mkdirAt: return "mkdirAt";
    case FileSystemCall::renameAt2: return "renameAt2";
    case FileSystemCall::unlinkAt: return "unlinkAt";
    case FileSystemCall::linkAt: return "linkAt";
    case FileSystemCall::openAt2: return "openAt2";
    case FileSystemCall::readLinkAt: return "readLinkAt";
    case FileSystemCall::lseek: return "lseek";
    case FileSystemCall::fdopendir: return "fdopendir";
    case FileSystemCall::readdir: return "readdir";
    case FileSystemCall::closedir: return "closedir";
    case FileSystemCall::cloneFile: return "cloneFile";
    case FileSystemCall::copyFileRange: return "copyFileRange";
  }
  return "unknown";
}

// A new fault starts with zero matches seen. Faults are kept in arming order, and injected checks
// them in that order.
void FaultInjectingFileSystem::failOn(FileSystemFault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back({std::move(fault), 0});
}

// Dropping the faults also drops their counts, so a fault armed again counts from zero.
void FaultInjectingFileSystem::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// Returns a copy taken under the lock, so trace and callers can walk it without holding the mutex.
std::vector<FileSystemEvent> FaultInjectingFileSystem::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void FaultInjectingFileSystem::clearEvents() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// Only calls that change the file system produce a line. A failed call gets its error name, for
// example "rename a/tmp -> a/file" or "write a/file !ENOSPC".
std::vector<std::string> FaultInjectingFileSystem::trace(const std::filesystem::path& root) const {
  std::vector<std::string> lines;
  for (const FileSystemEvent& event : events()) {
    std::string line;
    switch (event.call) {
      case FileSystemCall::openAt:
        // O_TMPFILE includes the O_DIRECTORY bit, so the whole mask must match. A plain directory
        // open must not read as a tmpfile.
        if ((event.flags & O_TMPFILE) == O_TMPFILE) {
          line = "tmpfile";
          break;
        }
        // The `continue` applies to the for loop, so an open that creates nothing is left out of
        // the trace entirely.
        if ((event.flags & O_CREAT) == 0) continue;
        line = "create";
        break;
      case FileSystemCall::linkAt: line = "link"; break;
      case FileSystemCall::write: line = "write"; break;
      case FileSystemCall::fsync: line = "fsync"; break;
      case FileSystemCall::ftruncate: line = "ftruncate"; break;
      case FileSystemCall::fchmod: line = "fchmod"; break;
      case FileSystemCall::mkdirAt: line = "mkdir"; break;
      case FileSystemCall::renameAt2: line = "rename"; break;
      case FileSystemCall::unlinkAt: line = "unlink"; break;
      case FileSystemCall::cloneFile: line = "clone"; break;
      case FileSystemCall::copyFileRange: line = "copy"; break;
      default: continue;
    }
    line += " " + relativeTo(event.path, root);
    if (event.call == FileSystemCall::renameAt2 || event.call == FileSystemCall::copyFileRange ||
        event.call == FileSystemCall::linkAt) {
      line += " -> " + relativeTo(event.toPath, root);
    }
    // For a clone, the first path is the destination, so the arrow points back to the source.
    if (event.call == FileSystemCall::cloneFile) line += " <- " + relativeTo(event.toPath, root);
    if (event.result < 0) {
      // Results carry a negated errno. When glibc has no name for the value, the number itself is
      // shown.
      const char* name = ::strerrorname_np(static_cast<int>(-event.result));
      line += std::string(" !") + (name != nullptr ? name : std::to_string(-event.result).c_str());
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// An unknown descriptor is named by its number, for example "fd:7".
std::string FaultInjectingFileSystem::pathOf(int fd) const {
  std::lock_guard lock(mutex_);
  const auto found = openPaths_.find(fd);
  return found != openPaths_.end() ? found->second : "fd:" + std::to_string(fd);
}

std::string FaultInjectingFileSystem::resolve(int dirFd, const char* path) const {
  // Absolute paths and paths relative to the working directory are kept as given. An empty path
  // names the directory descriptor itself.
  if (path[0] == '/' || dirFd == AT_FDCWD) return path;
  std::string folder = pathOf(dirFd);
  if (path[0] == '\0') return folder;
  // Below "/" itself (a walk from the file-system root) no second separator.
  if (!folder.empty() && folder.back() == '/') return folder + path;
  return folder + "/" + path;
}

// A fault matches on the call and, when pathContains is set, on either path containing it. The
// count grows before the test, so occurrence 1 fires on the first match. A persistent fault also
// fires on every match after that, while a non-persistent fault with occurrence 0 never fires.
// Checking stops at the first fault that fires, so later faults do not count that call. The result
// is the fault's answer, or the negated error.
std::optional<long> FaultInjectingFileSystem::injected(FileSystemCall call, const std::string& path,
                                                      const std::string& toPath) {
  std::lock_guard lock(mutex_);
  for (ArmedFault& armed : faults_) {
    const FileSystemFault& fault = armed.fault;
    if (fault.call != call) continue;
    if (!fault.pathContains.empty() && path.find(fault.pathContains) == std::string::npos &&
        toPath.find(fault.pathContains) == std::string::npos) {
      continue;
    }
    ++armed.seen;
    if (armed.seen == fault.occurrence || (fault.persistent && armed.seen > fault.occurrence)) {
      return fault.answer ? *fault.answer : -fault.error;
    }
  }
  return std::nullopt;
}

// Events are appended in completion order, across all threads.
void FaultInjectingFileSystem::record(FileSystemEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

// When a result is injected, the real call is never made, so the operation has no effect. The
// event still records the injected result.
template <typename Call>
long FaultInjectingFileSystem::run(FileSystemCall call, std::string path, int flags, Call real, std::string toPath) {
  const std::optional<long> answer = injected(call, path, toPath);
  // The lock is not held across the real call: a blocking flock must not stop the
  // thread that would release it.
  const long result = answer ? *answer : static_cast<long>(real());
  record({call, std::move(path), std::move(toPath), flags, result});
  return result;
}

// An O_TMPFILE open names a directory. "d/." and "d" are both recorded as "d/(unnamed)", and later
// calls on the descriptor show that name.
int FaultInjectingFileSystem::openAt(int dirFd, const char* path, int flags, mode_t mode) {
  std::string full = resolve(dirFd, path);
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    if (full.ends_with("/.")) full.resize(full.size() - 2);
    full += "/(unnamed)";
  }
  const int fd = static_cast<int>(
      run(FileSystemCall::openAt, full, flags, [&] { return next_.openAt(dirFd, path, flags, mode); }));
  if (fd >= 0) {
    std::lock_guard lock(mutex_);
    openPaths_[fd] = full;
  }
  return fd;
}

// The parameter `resolve` shadows the member function, hence `this->resolve`.
int FaultInjectingFileSystem::openAt2(int dirFd, const char* path, int flags, std::uint64_t resolve) {
  std::string full = this->resolve(dirFd, path);
  const int fd = static_cast<int>(
      run(FileSystemCall::openAt2, full, flags, [&] { return next_.openAt2(dirFd, path, flags, resolve); }));
  if (fd >= 0) {
    std::lock_guard lock(mutex_);
    openPaths_[fd] = std::move(full);
  }
  return fd;
}

// Symbolic link reads are recorded but not shown by trace.
ssize_t FaultInjectingFileSystem::readLinkAt(int dirFd, const char* path, char* buffer, std::size_t size) {
  return static_cast<ssize_t>(run(FileSystemCall::readLinkAt, this->resolve(dirFd, path), 0,
                                  [&] { return next_.readLinkAt(dirFd, path, buffer, size); }));
}

// The path is taken before the descriptor's entry is erased, so the close event still names the
// file.
int FaultInjectingFileSystem::close(int fd) {
  const std::string path = pathOf(fd);
  {
    // Forgotten before the real close: once it returns, the number may be handed out
    // again on another thread.
    std::lock_guard lock(mutex_);
    openPaths_.erase(fd);
  }
  // Unlike run, the real close always happens, even when a failure is injected. Only the returned
  // result is replaced.
  const std::optional<long> answer = injected(FileSystemCall::close, path);
  // A close that fails still releases the descriptor, as on Linux.
  const int real = next_.close(fd);
  const int result = answer ? static_cast<int>(*answer) : real;
  record({FileSystemCall::close, path, {}, 0, result});
  return result;
}

// The duplicate inherits the original's path, so calls on either descriptor name the same file.
int FaultInjectingFileSystem::duplicateCloseOnExec(int fd) {
  const std::string path = pathOf(fd);
  const int copy =
      static_cast<int>(run(FileSystemCall::duplicateCloseOnExec, path, 0, [&] { return next_.duplicateCloseOnExec(fd); }));
  if (copy >= 0) {
    std::lock_guard lock(mutex_);
    openPaths_[copy] = path;
  }
  return copy;
}

// Descriptor calls record the path the descriptor was opened under, taken before the call.
ssize_t FaultInjectingFileSystem::read(int fd, void* buffer, std::size_t size) {
  return run(FileSystemCall::read, pathOf(fd), 0, [&] { return next_.read(fd, buffer, size); });
}

ssize_t FaultInjectingFileSystem::pread(int fd, void* buffer, std::size_t size, off_t offset) {
  return run(FileSystemCall::pread, pathOf(fd), 0, [&] { return next_.pread(fd, buffer, size, offset); });
}

// Each write is one event, so a trace shows one "write" line per call, however many bytes it
// carries.
ssize_t FaultInjectingFileSystem::write(int fd, const void* bytes, std::size_t size) {
  return run(FileSystemCall::write, pathOf(fd), 0, [&] { return next_.write(fd, bytes, size); });
}

int FaultInjectingFileSystem::fsync(int fd) {
  return static_cast<int>(run(FileSystemCall::fsync, pathOf(fd), 0, [&] { return next_.fsync(fd); }));
}

int FaultInjectingFileSystem::ftruncate(int fd, off_t length) {
  return static_cast<int>(
      run(FileSystemCall::ftruncate, pathOf(fd), 0, [&] { return next_.ftruncate(fd, length); }));
}

int FaultInjectingFileSystem::fchmod(int fd, mode_t mode) {
  return static_cast<int>(run(FileSystemCall::fchmod, pathOf(fd), 0, [&] { return next_.fchmod(fd, mode); }));
}

// The operation is stored in the event's flags, so a test can tell a lock from an unlock.
int FaultInjectingFileSystem::flock(int fd, int operation) {
  return static_cast<int>(
      run(FileSystemCall::flock, pathOf(fd), operation, [&] { return next_.flock(fd, operation); }));
}

int FaultInjectingFileSystem::fstat(int fd, struct stat* info) {
  return static_cast<int>(run(FileSystemCall::fstat, pathOf(fd), 0, [&] { return next_.fstat(fd, info); }));
}

// Name-based calls resolve the path against dirFd before running, so the event shows a whole path.
int FaultInjectingFileSystem::fstatAt(int dirFd, const char* path, struct stat* info, int flags) {
  return static_cast<int>(run(FileSystemCall::fstatAt, resolve(dirFd, path), flags,
                              [&] { return next_.fstatAt(dirFd, path, info, flags); }));
}

int FaultInjectingFileSystem::statx(int dirFd, const char* path, int flags, unsigned int mask, struct statx* info) {
  return static_cast<int>(run(FileSystemCall::statx, resolve(dirFd, path), flags,
                              [&] { return next_.statx(dirFd, path, flags, mask, info); }));
}

int FaultInjectingFileSystem::fstatfs(int fd, struct statfs* info) {
  return static_cast<int>(run(FileSystemCall::fstatfs, pathOf(fd), 0, [&] { return next_.fstatfs(fd, info); }));
}

int FaultInjectingFileSystem::mkdirAt(int dirFd, const char* path, mode_t mode) {
  return static_cast<int>(
      run(FileSystemCall::mkdirAt, resolve(dirFd, path), 0, [&] { return next_.mkdirAt(dirFd, path, mode); }));
}

// Both names are resolved before the rename, while the directory descriptors still map to their
// paths.
int FaultInjectingFileSystem::renameAt2(int fromDirFd, const char* from, int toDirFd, const char* to,
                                        unsigned int flags) {
  return static_cast<int>(run(
      FileSystemCall::renameAt2, resolve(fromDirFd, from), static_cast<int>(flags),
      [&] { return next_.renameAt2(fromDirFd, from, toDirFd, to, flags); }, resolve(toDirFd, to)));
}

// A source under "/proc/self/fd/" is a descriptor link. "/proc/self/fd/5" is recorded as the path
// descriptor 5 was opened under, for example a tmpfile's "d/(unnamed)".
int FaultInjectingFileSystem::linkAt(int fromDirFd, const char* from, int toDirFd, const char* to, int flags) {
  // A descriptor's link in /proc stands for the file the descriptor was opened as.
  constexpr std::string_view kDescriptorLinks = "/proc/self/fd/";
  std::string source = resolve(fromDirFd, from);
  if (source.starts_with(kDescriptorLinks)) {
    try {
      // When the rest of the path is not a number, stoi throws and the /proc path is recorded as
      // it is.
      source = pathOf(std::stoi(source.substr(kDescriptorLinks.size())));
    } catch (const std::exception&) {
    }
  }
  return static_cast<int>(run(
      FileSystemCall::linkAt, std::move(source), flags,
      [&] { return next_.linkAt(fromDirFd, from, toDirFd, to, flags); }, resolve(toDirFd, to)));
}

int FaultInjectingFileSystem::unlinkAt(int dirFd, const char* path, int flags) {
  return static_cast<int>(
      run(FileSystemCall::unlinkAt, resolve(dirFd, path), flags, [&] { return next_.unlinkAt(dirFd, path, flags); }));
}

// whence is stored in the event's flags.
off_t FaultInjectingFileSystem::lseek(int fd, off_t offset, int whence) {
  return static_cast<off_t>(
      run(FileSystemCall::lseek, pathOf(fd), whence, [&] { return next_.lseek(fd, offset, whence); }));
}

// On success, the descriptor's entry moves to the stream, so a later reuse of that descriptor
// number does not inherit the path.
int FaultInjectingFileSystem::fdopendir(int fd, DIR** stream) {
  const std::string path = pathOf(fd);
  const int result =
      static_cast<int>(run(FileSystemCall::fdopendir, path, 0, [&] { return next_.fdopendir(fd, stream); }));
  if (result == 0) {
    // The stream owns the descriptor now; closedir releases both.
    std::lock_guard lock(mutex_);
    openPaths_.erase(fd);
    streamPaths_[*stream] = path;
  }
  return result;
}

// An unknown stream is recorded as "stream".
std::string FaultInjectingFileSystem::pathOf(DIR* stream) const {
  std::lock_guard lock(mutex_);
  const auto found = streamPaths_.find(stream);
  return found != streamPaths_.end() ? found->second : "stream";
}

int FaultInjectingFileSystem::readdir(DIR* stream, struct dirent** entry) {
  return static_cast<int>(run(FileSystemCall::readdir, pathOf(stream), 0, [&] { return next_.readdir(stream, entry); }));
}

// The entry is erased before the real closedir, for the same reason close forgets its descriptor
// first.
int FaultInjectingFileSystem::closedir(DIR* stream) {
  const std::string path = pathOf(stream);
  {
    std::lock_guard lock(mutex_);
    streamPaths_.erase(stream);
  }
  return static_cast<int>(run(FileSystemCall::closedir, path, 0, [&] { return next_.closedir(stream); }));
}

// The source is recorded as the second path, so trace prints "clone dest <- source".
int FaultInjectingFileSystem::cloneFile(int destFd, int sourceFd) {
  // The destination is the file that changes; the source is recorded as the second path.
  return static_cast<int>(run(
      FileSystemCall::cloneFile, pathOf(destFd), 0, [&] { return next_.cloneFile(destFd, sourceFd); },
      pathOf(sourceFd)));
}

// The source is the first path and the destination the second, so trace prints "copy source ->
// dest".
ssize_t FaultInjectingFileSystem::copyFileRange(int sourceFd, int destFd, std::size_t size) {
  return run(
      FileSystemCall::copyFileRange, pathOf(sourceFd), 0,
      [&] { return next_.copyFileRange(sourceFd, destFd, size); }, pathOf(destFd));
}

}  // namespace murmurel::testing
