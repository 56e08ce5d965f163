#include "diagnostics/support_log_file_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/file_system.h"
#include "base/paths.h"

namespace murmurel {
namespace {

constexpr mode_t kFileMode = 0644;

using Outcome = SupportLogFileWriter::Outcome;

// A link at the name is refused rather than followed (ELOOP), and a FIFO without a
// reader fails at once (ENXIO) instead of holding the caller until one comes along.
constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// Errors that say what stands at the name, not that this one attempt failed: a link
// (ELOOP), a folder (EISDIR), a FIFO, socket or device (ENXIO, ENODEV).
bool isRefusal(int negatedErrno) {
  return negatedErrno == -ELOOP || negatedErrno == -EISDIR || negatedErrno == -ENXIO || negatedErrno == -ENODEV;
}

// Opens one of the writer's two files; `outcome` says why when the descriptor is invalid.
UniqueFd openOwnRegularFile(FileSystem& fileSystem, const std::filesystem::path& path, int flags, Outcome& outcome) {
  const int fd = fileSystem.open(path, flags | kOpenFlags, kFileMode);
  if (fd < 0) {
    outcome = isRefusal(fd) ? Outcome::refused : Outcome::failed;
    return UniqueFd();
  }
  UniqueFd file(fileSystem, fd);
  struct stat info {};
  if (fileSystem.fstat(file.get(), &info) != 0) {
    outcome = Outcome::failed;
    return UniqueFd();
  }
  // A FIFO opened for reading and writing, a device, or a file someone else put there
  // for us to write into.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    outcome = Outcome::refused;
    return UniqueFd();
  }
  outcome = Outcome::appended;
  return file;
}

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

Outcome SupportLogFileWriter::appendLineWithOutcome(std::string_view line) const {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  return appendBytes(bytes);
}

Outcome SupportLogFileWriter::appendLinesWithOutcome(std::span<const std::string> lines) const {
  if (lines.empty()) return Outcome::appended;
  std::size_t size = 0;
  for (const std::string& line : lines) size += line.size() + 1;
  std::string bytes;
  bytes.reserve(size);
  for (const std::string& line : lines) bytes.append(line).push_back('\n');
  return appendBytes(bytes);
}

Outcome SupportLogFileWriter::appendBytes(std::string_view bytes) const {
  // The folder may have been removed while we run; every append puts it back.
  if (!logPath_.parent_path().empty()) {
    try {
      createPrivateFolders(*fileSystem_, logPath_.parent_path());
    } catch (const std::exception&) {
      return Outcome::failed;
    }
  }

  Outcome outcome = Outcome::failed;
  // Closing the lock file's descriptor is also what releases the flock.
  UniqueFd lock = openOwnRegularFile(*fileSystem_, lockPath_, O_RDWR | O_CREAT, outcome);
  if (!lock) return outcome;
  if (fileSystem_->flock(lock.get(), LOCK_EX) != 0) return Outcome::failed;

  rotateIfNeeded();
  return append(bytes);
  // `lock` closes here, which drops the flock.
}

void SupportLogFileWriter::rotateIfNeeded() const {
  if (maxFileSize_ == 0) return;

  // Only a regular file is rotated; whatever else stands there is refused by the append.
  struct stat info {};
  if (fileSystem_->lstat(logPath_, &info) != 0 || !S_ISREG(info.st_mode)) return;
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

Outcome SupportLogFileWriter::append(std::string_view bytes) const {
  Outcome outcome = Outcome::failed;
  UniqueFd file = openOwnRegularFile(*fileSystem_, logPath_, O_WRONLY | O_APPEND | O_CREAT, outcome);
  if (!file) return outcome;

  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = fileSystem_->write(file.get(), bytes.data() + written, bytes.size() - written);
    if (n <= 0) return Outcome::failed;
    written += static_cast<std::size_t>(n);
  }
  return fileSystem_->fsync(file.get()) == 0 ? Outcome::appended : Outcome::failed;
}

}  // namespace murmurel
