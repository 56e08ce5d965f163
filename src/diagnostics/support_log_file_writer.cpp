#include "diagnostics/support_log_file_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "base/paths.h"

namespace murmurel {
namespace {

constexpr mode_t kFileMode = 0644;

// Closes the descriptor on every path out of a scope; closing the lock file's
// descriptor is also what releases the flock.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

int openRetrying(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, kFileMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool pathExists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Failures are skipped on purpose: a rotation step that cannot run must never cost
// the line that is about to be written.
void removeQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

void renameQuietly(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ignored;
  std::filesystem::rename(from, to, ignored);
}

}  // namespace

SupportLogFileWriter::SupportLogFileWriter(std::filesystem::path logPath, std::uint64_t maxFileSize,
                                           int backupCount)
    : logPath_(std::move(logPath)), maxFileSize_(maxFileSize), backupCount_(backupCount) {
  lockPath_ = logPath_;
  lockPath_ += ".lock";
}

std::filesystem::path SupportLogFileWriter::backupPath(int number) const {
  // "app.log" -> "app.log.1"; a name without an extension gets the same ending
  // ("app" -> "app.log.1"), and any other extension is replaced ("x.txt" -> "x.log.1").
  std::string name = logPath_.stem().string();
  name += ".log.";
  name += std::to_string(number);
  return logPath_.parent_path() / name;
}

bool SupportLogFileWriter::appendLine(std::string_view line) const {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');

  // The folder may have been removed while we run; every append puts it back.
  if (!logPath_.parent_path().empty()) {
    try {
      createPrivateFolders(logPath_.parent_path());
    } catch (const std::exception&) {
      return false;
    }
  }

  FileDescriptor lock(openRetrying(lockPath_, O_RDWR | O_CREAT));
  if (!lock.valid()) return false;

  int locked;
  do {
    locked = ::flock(lock.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return false;

  rotateIfNeeded();
  return append(bytes);
  // `lock` closes here, which drops the flock.
}

void SupportLogFileWriter::rotateIfNeeded() const {
  if (maxFileSize_ == 0) return;

  struct stat info {};
  if (::stat(logPath_.c_str(), &info) != 0) return;
  if (static_cast<std::uint64_t>(info.st_size) <= maxFileSize_) return;

  if (backupCount_ <= 0) {
    removeQuietly(logPath_);
    removeQuietly(backupPath(1));
    return;
  }

  // A backup beyond the count can be left over from a run with a larger count.
  removeQuietly(backupPath(backupCount_ + 1));
  for (int i = backupCount_ - 1; i >= 1; --i) {
    removeQuietly(backupPath(i + 1));
    if (pathExists(backupPath(i))) renameQuietly(backupPath(i), backupPath(i + 1));
  }
  removeQuietly(backupPath(1));
  // If this rename fails the file stays in place and the next append tries again.
  if (pathExists(logPath_)) renameQuietly(logPath_, backupPath(1));
}

bool SupportLogFileWriter::append(std::string_view bytes) const {
  FileDescriptor file(openRetrying(logPath_, O_WRONLY | O_APPEND | O_CREAT));
  if (!file.valid()) return false;

  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }

  int synced;
  do {
    synced = ::fsync(file.get());
  } while (synced != 0 && errno == EINTR);
  return synced == 0;
}

}  // namespace murmurel
