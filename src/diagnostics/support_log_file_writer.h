#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace murmurel {

class FileSystem;

// Appends one line at a time to a log file under an exclusive flock on "<name>.lock"
// beside it, rotating the file by size into numbered backups ("app.log.1" newest).
// Every line is fsynced before the append reports success. No descriptor is kept
// between appends, so another process may rotate or delete the files at any time.
class SupportLogFileWriter {
 public:
  // `fileSystem` must outlive the writer.
  SupportLogFileWriter(std::filesystem::path logPath, std::uint64_t maxFileSize, int backupCount,
                       FileSystem& fileSystem);

  // The line without its line end. True when the line and its line feed reached the disk.
  bool appendLine(std::string_view line) const;

  const std::filesystem::path& logPath() const { return logPath_; }
  const std::filesystem::path& lockPath() const { return lockPath_; }
  std::filesystem::path backupPath(int number) const;

 private:
  void rotateIfNeeded() const;
  bool append(std::string_view bytes) const;

  FileSystem* fileSystem_;
  std::filesystem::path logPath_;
  std::filesystem::path lockPath_;
  std::uint64_t maxFileSize_;
  int backupCount_;
};

}  // namespace murmurel
