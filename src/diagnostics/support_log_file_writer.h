#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace murmurel {

class FileSystem;

// Appends lines to a log file under an exclusive flock on "<name>.lock" beside it,
// rotating the file by size into numbered backups ("app.log.1" newest). A line is
// reported appended only once it is fsynced. No descriptor is kept between appends, so
// another process may rotate or delete the files at any time.
//
// What holds for the file:
// - A write cut short (a full disk, an I/O error) is taken back: the file is cut to its
//   length before the append, or, where that fails, the cut line stays in the file as a
//   line of its own, ended by a line feed (then, or by the next append, below).
// - A log file found not ending in a line feed (a writer killed mid-write, in this
//   process or the other) gets one before the next line, so nothing is glued to what
//   that writer left. Only a file this process may read is looked at: one it may only
//   write (mode 0200) is appended to unlooked at, and a cut line left at its end is
//   glued to the next. A backup keeps whatever its file ended with, a cut line too.
// - A file is rotated before a line is written to it once it is above the maximum, line
//   by line within a batch as well, so it exceeds the maximum by at most one line while
//   rotation works. When the file cannot be renamed to its first backup (a backup that
//   cannot be replaced, a folder that may not be changed), the lines go on into it and
//   it grows past the maximum until a rotation succeeds.
//
// Both files are opened without following a link and without blocking, and are used
// only when they are regular files of this user: a FIFO, a device, a folder or a link
// planted at either name is refused, never written through or waited on.
class SupportLogFileWriter {
 public:
  enum class Outcome {
    appended,
    // Could not write this time (no space, no permission, a failed sync, ...).
    failed,
    // Something other than a regular file of ours stands at the log's or the lock's
    // name; it stays refused until someone removes it.
    refused,
  };

  struct AppendResult {
    Outcome outcome = Outcome::appended;
    // How many of the lines, from the first on, reached the disk: all of them when
    // appended. The file may hold some of the lines after them all the same: whole, when
    // only their sync failed (they are not known to be on the disk), or the start of
    // what a write cut short, when it could not be cut back (ended by a line feed, here
    // or by the next append).
    std::size_t linesAppended = 0;
    // Why not: the errno of the call that failed (0 when the outcome is appended, or for
    // a refusal found by looking at the file), and the file or folder it acted on.
    int error = 0;
    std::filesystem::path failedPath;
  };

  // `fileSystem` must outlive the writer.
  SupportLogFileWriter(std::filesystem::path logPath, std::uint64_t maxFileSize, int backupCount,
                       FileSystem& fileSystem);

  // The line without its line end. True when the line and its line feed reached the disk.
  bool appendLine(std::string_view line) const { return appendLineWithOutcome(line) == Outcome::appended; }
  // The same, saying why a line was not written.
  Outcome appendLineWithOutcome(std::string_view line) const;
  // Several lines, in order, under one lock and with one sync (one more for each rotation
  // they cross).
  AppendResult appendLines(std::span<const std::string> lines) const;

  const std::filesystem::path& logPath() const { return logPath_; }
  const std::filesystem::path& lockPath() const { return lockPath_; }
  std::filesystem::path backupPath(int number) const;

 private:
  void rotateIfNeeded() const;
  AppendResult append(std::span<const std::string_view> lines) const;

  FileSystem* fileSystem_;
  std::filesystem::path logPath_;
  std::filesystem::path lockPath_;
  std::uint64_t maxFileSize_;
  int backupCount_;
};

}  // namespace murmurel
