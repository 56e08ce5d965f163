#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace murmurel {

class FileSystem;

// Appends one line at a time to a log file under an exclusive flock on "<name>.lock"
// beside it, rotating the file by size into numbered backups ("app.log.1" newest).
// Every line is fsynced before the append reports success. No descriptor is kept
// between appends, so another process may rotate or delete the files at any time.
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

  // `fileSystem` must outlive the writer.
  SupportLogFileWriter(std::filesystem::path logPath, std::uint64_t maxFileSize, int backupCount,
                       FileSystem& fileSystem);

  // The line without its line end. True when the line and its line feed reached the disk.
  bool appendLine(std::string_view line) const { return appendLineWithOutcome(line) == Outcome::appended; }
  // The same, saying why a line was not written.
  Outcome appendLineWithOutcome(std::string_view line) const;
  // Several lines, in order, in one append and one sync: all of them or none reached
  // the disk, as the outcome says.
  Outcome appendLinesWithOutcome(std::span<const std::string> lines) const;

  const std::filesystem::path& logPath() const { return logPath_; }
  const std::filesystem::path& lockPath() const { return lockPath_; }
  std::filesystem::path backupPath(int number) const;

 private:
  void rotateIfNeeded() const;
  // `bytes`: whole lines, each with its line feed.
  Outcome appendBytes(std::string_view bytes) const;
  Outcome append(std::string_view bytes) const;

  FileSystem* fileSystem_;
  std::filesystem::path logPath_;
  std::filesystem::path lockPath_;
  std::uint64_t maxFileSize_;
  int backupCount_;
};

}  // namespace murmurel
