#include "diagnostics/support_log_file_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file_system.h"
#include "base/paths.h"

namespace murmurel {
namespace {

constexpr mode_t kFileMode = 0644;

using Outcome = SupportLogFileWriter::Outcome;

// A link at the name is refused rather than followed (ELOOP), and nothing opened waits:
// a FIFO opened for writing alone without a reader fails at once (ENXIO); opened for
// reading and writing it opens, and is refused as not a regular file.
constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// Errors that say what stands at the name, not that this one attempt failed: a link
// (ELOOP), a folder (EISDIR), a FIFO, socket or device (ENXIO, ENODEV).
bool isRefusal(int negatedErrno) {
  return negatedErrno == -ELOOP || negatedErrno == -EISDIR || negatedErrno == -ENXIO || negatedErrno == -ENODEV;
}

void fail(SupportLogFileWriter::AppendResult& result, Outcome outcome, int error, const std::filesystem::path& path) {
  result.outcome = outcome;
  result.error = error;
  result.failedPath = path;
}

// Opens one of the writer's two files; `result` says why when the descriptor is invalid.
UniqueFd openOwnRegularFile(FileSystem& fileSystem, const std::filesystem::path& path, int flags,
                            SupportLogFileWriter::AppendResult& result, struct stat* infoOut = nullptr) {
  const int fd = fileSystem.open(path, flags | kOpenFlags, kFileMode);
  if (fd < 0) {
    fail(result, isRefusal(fd) ? Outcome::refused : Outcome::failed, -fd, path);
    return UniqueFd();
  }
  UniqueFd file(fileSystem, fd);
  struct stat info {};
  if (const int status = fileSystem.fstat(file.get(), &info); status != 0) {
    fail(result, Outcome::failed, -status, path);
    return UniqueFd();
  }
  // A FIFO opened for reading and writing, a device, or a file someone else put there
  // for us to write into.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    fail(result, Outcome::refused, 0, path);
    return UniqueFd();
  }
  if (infoOut != nullptr) *infoOut = info;
  return file;
}

// The log file as an append holds it: its length and whether it ends inside a line.
struct OpenLog {
  UniqueFd file;
  std::uint64_t size = 0;
  bool endsInsideALine = false;
};

bool openLog(FileSystem& fileSystem, const std::filesystem::path& path, OpenLog& log,
             SupportLogFileWriter::AppendResult& result) {
  constexpr int kAppend = O_APPEND | O_CREAT;
  struct stat info {};
  // Read as well, for the file's last byte; a file that we may only write is still
  // written, unlooked at.
  bool readable = true;
  log.file = openOwnRegularFile(fileSystem, path, O_RDWR | kAppend, result, &info);
  if (!log.file && result.error == EACCES) {
    // Only this open's failure is forgotten: lines of the batch already written to the
    // file before a rotation stay counted.
    result.outcome = Outcome::appended;
    result.error = 0;
    result.failedPath.clear();
    readable = false;
    log.file = openOwnRegularFile(fileSystem, path, O_WRONLY | kAppend, result, &info);
  }
  if (!log.file) return false;
  log.size = static_cast<std::uint64_t>(info.st_size);
  log.endsInsideALine = false;
  if (readable && log.size > 0) {
    char last = '\n';
    log.endsInsideALine = fileSystem.pread(log.file.get(), &last, 1, static_cast<off_t>(log.size - 1)) == 1 &&
                          last != '\n';
  }
  return true;
}

// Writes whole lines at the end of the log and syncs them. A write cut short is taken
// back, so that what it left never becomes the start of someone else's line.
bool writeAndSync(FileSystem& fileSystem, const std::filesystem::path& path, OpenLog& log, std::string_view bytes,
                  SupportLogFileWriter::AppendResult& result) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = fileSystem.write(log.file.get(), bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    // A write that takes nothing without an error is as good as a failed device.
    fail(result, Outcome::failed, n < 0 ? static_cast<int>(-n) : EIO, path);
    if (written > 0) {
      // Cut back only what this append added: a file that someone else cut meanwhile
      // (a user emptying it by hand) is never lengthened.
      struct stat now {};
      const bool cutBack = fileSystem.fstat(log.file.get(), &now) == 0 &&
                           static_cast<std::uint64_t>(now.st_size) > log.size &&
                           fileSystem.ftruncate(log.file.get(), static_cast<off_t>(log.size)) == 0;
      // Otherwise the cut line is ended here, or, should that fail as well, by the next
      // append, which ends a file that it finds ending inside a line.
      if (!cutBack) fileSystem.write(log.file.get(), "\n", 1);
    }
    return false;
  }
  log.size += bytes.size();
  if (const int synced = fileSystem.fsync(log.file.get()); synced != 0) {
    fail(result, Outcome::failed, -synced, path);
    return false;
  }
  return true;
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
  const std::string_view lines[] = {line};
  return append(lines).outcome;
}

SupportLogFileWriter::AppendResult SupportLogFileWriter::appendLines(std::span<const std::string> lines) const {
  const std::vector<std::string_view> views(lines.begin(), lines.end());
  return append(views);
}

SupportLogFileWriter::AppendResult SupportLogFileWriter::append(std::span<const std::string_view> lines) const {
  AppendResult result;
  if (lines.empty()) return result;

  // The folder may have been removed while we run; every append puts it back.
  if (const std::filesystem::path folder = logPath_.parent_path(); !folder.empty()) {
    try {
      createPrivateFolders(*fileSystem_, folder);
    } catch (const std::system_error& error) {
      fail(result, Outcome::failed, error.code().value(), folder);
      return result;
    } catch (const std::exception&) {
      fail(result, Outcome::failed, 0, folder);
      return result;
    }
  }

  // Closing the lock file's descriptor is also what releases the flock.
  UniqueFd lock = openOwnRegularFile(*fileSystem_, lockPath_, O_RDWR | O_CREAT, result);
  if (!lock) return result;
  if (const int locked = fileSystem_->flock(lock.get(), LOCK_EX); locked != 0) {
    fail(result, Outcome::failed, -locked, lockPath_);
    return result;
  }

  rotateIfNeeded();
  OpenLog log;
  if (!openLog(*fileSystem_, logPath_, log, result)) return result;

  std::size_t size = 1;
  for (const std::string_view line : lines) size += line.size() + 1;
  std::string pending;
  pending.reserve(size);
  std::size_t pendingLines = 0;
  std::size_t linesInThisFile = 0;
  if (log.endsInsideALine) pending.push_back('\n');
  // A rotation that could not run is not tried again for every further line.
  bool rotationFailed = false;

  for (const std::string_view line : lines) {
    // The file is rotated before a line is written to it once it is above the maximum,
    // as for a line appended on its own.
    if (maxFileSize_ != 0 && !rotationFailed && linesInThisFile > 0 && log.size + pending.size() > maxFileSize_) {
      if (!writeAndSync(*fileSystem_, logPath_, log, pending, result)) return result;
      result.linesAppended += pendingLines;
      pending.clear();
      pendingLines = 0;
      log.file.close();
      rotateIfNeeded();
      if (!openLog(*fileSystem_, logPath_, log, result)) return result;
      rotationFailed = log.size > maxFileSize_;
      linesInThisFile = 0;
      if (log.endsInsideALine) pending.push_back('\n');
    }
    pending.append(line).push_back('\n');
    ++pendingLines;
    ++linesInThisFile;
  }
  if (!writeAndSync(*fileSystem_, logPath_, log, pending, result)) return result;
  result.linesAppended += pendingLines;
  return result;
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

}  // namespace murmurel
