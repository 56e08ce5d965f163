#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/iso8601.h"
#include "base/uuid.h"
#include "session/store_document_file.h"
#include "session/store_log_batch.h"

namespace murmurel {

class Clock;
class FileSystem;
class Logger;

// One stored dictation.
struct HistoryEntry {
  Uuid id;
  SystemTime timestamp;  // when it was added; whole seconds once read back from the file
  std::string text;      // the delivered text, trimmed
  std::string rawText;   // the transcript, trimmed; the text when there was none
  std::optional<std::string> language;
  bool llmPolished = false;

  bool operator==(const HistoryEntry&) const = default;

  // The history file's form: the id in upper case, the timestamp as
  // "YYYY-MM-DDTHH:MM:SSZ", "language" only when present. fromJson requires "id",
  // "timestamp" (that form exactly) and "text"; a missing "rawText" is the text, a
  // missing "llmPolished" false. Throws json::JsonShapeError.
  nlohmann::json toJson() const;
  static HistoryEntry fromJson(const nlohmann::json& object);
};

// The most recent dictations, newest first: at most 100, none older than seven
// calendar days after a prune. Memory is authoritative; "history.json" in the support
// folder is rewritten whole after every change. Safe from any thread; readers get
// copies and never see a change half done.
class HistoryManager {
 public:
  struct Options {
    std::filesystem::path folder;  // holds "history.json"; made (0700) when missing
  };

  static constexpr std::size_t kMaxEntries = 100;
  static constexpr int kRetentionDays = 7;

  // Keeps its file through `fileSystem`, dates what it keeps aside by `wallClock` and
  // logs to `logger`; all three must outlive the store.
  HistoryManager(FileSystem& fileSystem, const Clock& wallClock, Logger& logger, Options options);
  HistoryManager(const HistoryManager&) = delete;
  HistoryManager& operator=(const HistoryManager&) = delete;


  const std::filesystem::path& historyURL() const { return file_.path(); }

  // Adds the trimmed text at the front and keeps the newest 100. false when the text
  // is blank (nothing changes) or the save failed (the entry is taken out again).
  bool addEntry(std::string_view text, std::optional<std::string_view> rawText = std::nullopt,
                std::optional<std::string_view> language = std::nullopt, bool llmPolished = false);
  void clearAll();
  // Removes the entries stamped before the same wall-clock time seven days ago in the
  // user's time zone (so across a daylight-saving change it is not 168 hours), and
  // saves when anything went.
  void pruneOldEntries();

  std::vector<HistoryEntry> getEntries() const;
  // The first `count` entries, or all of them when there are fewer.
  std::vector<HistoryEntry> getRecentEntries(std::size_t count) const;

 private:
  // Writes the whole history; nullopt when saved, else why it failed.
  std::optional<std::string> saveLocked();

  const Clock& wallClock_;
  Logger& logger_;
  mutable std::mutex mutex_;
  StoreDocumentFile file_;
  std::vector<HistoryEntry> entries_;
};

}  // namespace murmurel
