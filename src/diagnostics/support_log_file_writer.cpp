#include "diagnostics/support_log_file_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/file_system.h"
#include "base/paths.h"

namespace murmurel {
namespace {

constexpr mode_t kFileMode = 0644;

bool pathExists(FileSystem& fileSystem, const std::filesystem::path& path) {
  struct stat info {};
  return fileSystem.lstat(path, &info) == 0;
}

// Failures are skipped on purpose: a rotation step that cannot run must never cost
// the line that is about to be written.
void removeQuietly(FileSystem& fileSystem, const std::filesystem::path& path) {
  if (fileSystem.unlink(path) == -EISDIR) fileSystem.unlinkAt(AT_FDCWD, path.c_str(), AT_REMOVEDIR);
}

void renameQuietly(FileSystem& fileSystem, const std::filesystem::path& from, const std::filesystem::path& to) {
  fileSystem.rename(from, to);
}

}  // namespace

SupportLogFileWriter::SupportLogFileWriter(std::filesystem::path logPath, std::uint64_t maxFileSize,
                                           int backupCount, FileSystem& fileSystem)
    : fileSystem_(&fileSystem), logPath_(std::move(logPath)), maxFileSize_(maxFileSize), backupCount_(backupCount) {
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
      createPrivateFolders(*fileSystem_, logPath_.parent_path());
    } catch (const std::exception&) {
      return false;
    }
  }

  const int lockFd = fileSystem_->open(lockPath_, O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (lockFd < 0) return false;
  // Closing the lock file's descriptor is also what releases the flock.
  UniqueFd lock(*fileSystem_, lockFd);
  if (fileSystem_->flock(lock.get(), LOCK_EX) != 0) return false;

  rotateIfNeeded();
  return append(bytes);
  // `lock` closes here, which drops the flock.
}

void SupportLogFileWriter::rotateIfNeeded() const {
  if (maxFileSize_ == 0) return;

  struct stat info {};
  if (fileSystem_->fstatAt(AT_FDCWD, logPath_.c_str(), &info, 0) != 0) return;
  if (static_cast<std::uint64_t>(info.st_size) <= maxFileSize_) return;

  if (backupCount_ <= 0) {
    removeQuietly(*fileSystem_, logPath_);
    removeQuietly(*fileSystem_, backupPath(1));
    return;
  }

  // A backup beyond the count can be left over from a run with a larger count.
  removeQuietly(*fileSystem_, backupPath(backupCount_ + 1));
  for (int i = backupCount_ - 1; i >= 1; --i) {
    removeQuietly(*fileSystem_, backupPath(i + 1));
    if (pathExists(*fileSystem_, backupPath(i))) renameQuietly(*fileSystem_, backupPath(i), backupPath(i + 1));
  }
  removeQuietly(*fileSystem_, backupPath(1));
  // If this rename fails the file stays in place and the next append tries again.
  if (pathExists(*fileSystem_, logPath_)) renameQuietly(*fileSystem_, logPath_, backupPath(1));
}

bool SupportLogFileWriter::append(std::string_view bytes) const {
  const int fd = fileSystem_->open(logPath_, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return false;
  UniqueFd file(*fileSystem_, fd);

  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = fileSystem_->write(file.get(), bytes.data() + written, bytes.size() - written);
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return fileSystem_->fsync(file.get()) == 0;
}

}  // namespace murmurel
