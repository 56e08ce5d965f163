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
// What holds for the file, whoever writes it and however a write ends:
// - Every line ends in a line feed, and no line is ever glued to another. A write cut
//   short (a full disk, an I/O error) is taken back: the file is cut to its length
//   before the append, or, where that fails, the cut line is ended. A file found not
//   ending in a line feed (a process killed mid-write, this one or another) gets one
//   before the next line, so the cut line stays a line of its own.
// - A file is rotated before a line is written to it once it is above the maximum, line
//   by line within a batch as well, so it exceeds the maximum by at most one line.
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
    // appended. The lines after them are not in the file, except when only a sync failed:
    // its lines are then in the file, whole, but not known to be on the disk.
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
