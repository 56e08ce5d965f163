#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace murmurel {

class Clock;
class FileSystem;

struct LogMetadata {
  std::string appVersion;
  std::string osVersion;

  bool operator==(const LogMetadata&) const = default;
};

// The body of one upload and one entry of the queue file. Absent optional fields are
// left out of the JSON, never written as null.
struct LogPayload {
  std::string logs;
  LogMetadata metadata;
  std::optional<std::vector<std::string>> piiDetected;
  std::optional<bool> piiConsentGiven;
  std::optional<std::string> sessionId;
  std::optional<std::string> rawText;
  std::optional<std::string> formattedText;

  bool operator==(const LogPayload&) const = default;

  nlohmann::json toJson() const;
  // "logs" and "metadata" with both its keys are required. Throws json::JsonShapeError.
  static LogPayload fromJson(const nlohmann::json& object);
};

// The offline queue "pending_logs.json": a JSON array of payloads, oldest first, at
// most five. Every change replaces the file atomically and durably, so a crash in the
// middle of a save leaves the old list or the new one, never a mix; the hidden copy
// such a crash can leave is removed by the next load. A folder or anything else but a
// file at the queue's name is moved aside to "pending_logs.json.corrupt-<time>" by the
// next save, the time by the store's wall clock.
class PendingLogStore {
 public:
  static constexpr std::size_t kMaxEntries = 5;
  // Five entries whose "logs" are cut to the upload limit, with room for JSON escapes
  // and the dictation texts.
  static constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

  // Writes and removes the file through `fileSystem` and dates what it moves aside by
  // `wallClock`; both must outlive the store.
  PendingLogStore(FileSystem& fileSystem, const Clock& wallClock, std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }

  // The queued payloads, or nullopt when the file is missing, not a regular file,
  // larger than the bound or not a list of payloads. A longer list than five keeps
  // its newest five.
  std::optional<std::vector<LogPayload>> load() const;

  // Appends to what load() gives (an unreadable file counts as empty) and keeps the
  // newest five. Throws std::exception on failure, leaving the file as it was.
  void append(LogPayload payload) const;

  // Writes the list, or removes the file when it is empty. Throws on failure.
  void replace(const std::vector<LogPayload>& payloads) const;

 private:
  FileSystem& fileSystem_;
  const Clock& wallClock_;
  std::filesystem::path file_;
};

}  // namespace murmurel
