#include "session/history_manager.h"

#include <unicode/calendar.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "diagnostics/logger.h"

namespace murmurel {
namespace {

using Json = nlohmann::json;
using Level = Logger::Level;
using Component = Logger::Component;

// A hundred entries of ten minutes' dictation each stay far below these.
constexpr StoreDocumentFile::Limits kHistoryLimits{8u * 1024u * 1024u, 8, 20'000};

// The same wall-clock time `days` calendar days before `now`, in the user's time zone
// as it is now. The zone is looked up on every call: the user (or a test) may change
// TZ while the application runs.
SystemTime calendarDaysBefore(SystemTime now, int days) {
  using std::chrono::milliseconds;
  const auto nowMillis = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(icu::TimeZone::detectHostTimeZone(), status));
  if (U_FAILURE(status) || calendar == nullptr) return now;
  calendar->setTime(static_cast<UDate>(nowMillis), status);
  calendar->add(UCAL_DATE, -days, status);
  const UDate cutoff = calendar->getTime(status);
  if (U_FAILURE(status) || !std::isfinite(cutoff)) return now;
  // Step back by the calendar's distance from the millisecond, so the cutoff keeps
  // `now`'s own precision.
  return now - milliseconds(std::llround(static_cast<double>(nowMillis) - cutoff));
}

}  // namespace

Json HistoryEntry::toJson() const {
  Json object = {{"id", id.toString()},
                 {"timestamp", formatIso8601Seconds(timestamp)},
                 {"text", text},
                 {"rawText", rawText},
                 {"llmPolished", llmPolished}};
  if (language) object["language"] = *language;
  return object;
}

HistoryEntry HistoryEntry::fromJson(const Json& object) {
  HistoryEntry entry;
  const std::optional<Uuid> id = Uuid::parse(json::requireString(object, "id"));
  if (!id) throw json::JsonShapeError("\"id\" is not a UUID");
  entry.id = *id;
  const std::optional<SystemTime> timestamp = parseIso8601Seconds(json::requireString(object, "timestamp"));
  if (!timestamp) throw json::JsonShapeError("\"timestamp\" is not an ISO-8601 date in whole seconds");
  entry.timestamp = *timestamp;
  entry.text = json::requireString(object, "text");
  entry.rawText = json::optionalString(object, "rawText").value_or(entry.text);
  entry.language = json::optionalString(object, "language");
  entry.llmPolished = json::optionalBool(object, "llmPolished").value_or(false);
  return entry;
}

HistoryManager::HistoryManager(FileSystem& fileSystem, const Clock& wallClock, Logger& logger, Options options)
    : wallClock_(wallClock), logger_(logger), file_(fileSystem, options.folder / "history.json", kHistoryLimits) {
  try {
    createPrivateFolders(fileSystem, options.folder);
  } catch (const std::exception&) {
    // Not fatal here: the first save fails and says why.
  }
  try {
    if (std::optional<Json> document = file_.load()) {
      for (const Json& entry : json::requireArray(*document, "entries")) entries_.push_back(HistoryEntry::fromJson(entry));
    }
  } catch (const std::exception& error) {
    // An empty history must not cost the user what the file still holds: it is kept
    // under another name, where no later save can overwrite it.
    entries_.clear();
    const std::string reason = error.what();
    try {
      const std::optional<std::string> keptAs = file_.keepAside(WallClock::toTimePoint(wallClock_.now()));
      logger_.log(Level::warn, Component::service, "Unreadable history file kept aside",
                  Json{{"reason", reason}, {"kept_as", keptAs ? Json(*keptAs) : Json(nullptr)}});
    } catch (const std::exception& moveError) {
      logger_.log(Level::error, Component::service, "Unreadable history file could not be kept aside",
                  std::string_view(moveError.what()), Json{{"reason", reason}});
    }
  }
}

std::optional<std::string> HistoryManager::saveLocked() {
  try {
    Json entries = Json::array();
    for (const HistoryEntry& entry : entries_) entries.push_back(entry.toJson());
    file_.write(Json{{"entries", std::move(entries)}});
    return std::nullopt;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

bool HistoryManager::addEntry(std::string_view text, std::optional<std::string_view> rawText,
                              std::optional<std::string_view> language, bool llmPolished) {
  const std::string_view trimmed = trimWhitespaceAndNewlines(text);
  if (trimmed.empty()) return false;
  HistoryEntry entry;
  entry.id = Uuid::random();
  entry.timestamp = WallClock::toTimePoint(wallClock_.now());
  entry.text = std::string(trimmed);
  entry.rawText = rawText ? std::string(trimWhitespaceAndNewlines(*rawText)) : entry.text;
  if (language) entry.language = std::string(*language);
  entry.llmPolished = llmPolished;

  return runLockedThenLog(mutex_, logger_, [&](StoreLogBatch& logs) {
    entries_.insert(entries_.begin(), std::move(entry));
    // What falls off the end comes back if the save fails: a failed add must leave
    // the history as it was.
    std::vector<HistoryEntry> dropped;
    if (entries_.size() > kMaxEntries) {
      dropped.assign(std::make_move_iterator(entries_.begin() + kMaxEntries), std::make_move_iterator(entries_.end()));
      entries_.resize(kMaxEntries);
    }
    const std::optional<std::string> failure = saveLocked();
    if (!failure) return true;
    entries_.erase(entries_.begin());
    entries_.insert(entries_.end(), std::make_move_iterator(dropped.begin()), std::make_move_iterator(dropped.end()));
    logs.add([error = *failure](Logger& logger) {
      logger.log(Level::error, Component::service, "Failed to save history", std::string_view(error), Json::object());
    });
    return false;
  });
}

void HistoryManager::clearAll() {
  runLockedThenLog(mutex_, logger_, [&](StoreLogBatch& logs) {
    entries_.clear();
    if (const std::optional<std::string> failure = saveLocked()) {
      logs.add([error = *failure](Logger& logger) {
        logger.log(Level::error, Component::service, "Failed to save after clearing history", std::string_view(error),
                   Json::object());
      });
    }
    // A copy left by a save killed in another run holds dictated words too.
    file_.removeStaleTemporaryCopies();
    return true;
  });
}

void HistoryManager::pruneOldEntries() {
  const SystemTime cutoff = calendarDaysBefore(WallClock::toTimePoint(wallClock_.now()), kRetentionDays);
  runLockedThenLog(mutex_, logger_, [&](StoreLogBatch& logs) {
    const std::size_t removed =
        std::erase_if(entries_, [&](const HistoryEntry& entry) { return entry.timestamp < cutoff; });
    if (removed == 0) return true;
    logs.add([removed](Logger& logger) {
      logger.info(Component::service, "Pruned " + std::to_string(removed) + " old history entries");
    });
    if (const std::optional<std::string> failure = saveLocked()) {
      logs.add([error = *failure](Logger& logger) {
        logger.log(Level::error, Component::service, "Failed to save after pruning", std::string_view(error),
                   Json::object());
      });
    }
    return true;
  });
}

std::vector<HistoryEntry> HistoryManager::getEntries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<HistoryEntry> HistoryManager::getRecentEntries(std::size_t count) const {
  std::lock_guard lock(mutex_);
  const std::size_t taken = std::min(count, entries_.size());
  return std::vector<HistoryEntry>(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(taken));
}

}  // namespace murmurel
