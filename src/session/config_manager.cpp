/*
 * Keeps the user's custom words, shortcuts, learned corrections and the learning switch in one
 * config.json, which the constructor loads once and each accepted change rewrites whole. Every
 * mutator runs under mutex_ through runLockedThenLog, edits the in-memory Snippets, calls
 * saveLocked, and puts the old state back when the write throws. Errors are queued on a
 * StoreLogBatch rather than written to the logger directly. Readers copy out under the same mutex.
 */
#include "session/config_manager.h"

#include <algorithm>
#include <limits>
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

// The vocabulary is small (at most 200 corrections plus what the user typed); these
// limits are far above any real file and keep a damaged one from costing much.
constexpr StoreDocumentFile::Limits kConfigLimits{4u * 1024u * 1024u, 8, 200'000};

// Decodes every element of the array under `key` with T::fromJson, in file order. Nothing is
// caught here, so one bad element rejects the whole array.
template <typename T>
std::vector<T> decodeArray(const Json& object, std::string_view key) {
  const Json& array = json::requireArray(object, key);
  std::vector<T> result;
  result.reserve(array.size());
  for (const Json& element : array) result.push_back(T::fromJson(element));
  return result;
}

// Encodes each value with its toJson in vector order, so the file lists entries in the order they
// are held.
template <typename T>
Json encodeArray(const std::vector<T>& values) {
  Json array = Json::array();
  for (const T& value : values) array.push_back(value.toJson());
  return array;
}

// Gives the position of the first element matching `predicate`, or -1 when none does; callers test
// for a negative result before using it as an index.
template <typename Range, typename Predicate>
std::ptrdiff_t indexOfFirst(const Range& range, Predicate predicate) {
  const auto found = std::find_if(range.begin(), range.end(), predicate);
  return found == range.end() ? -1 : found - range.begin();
}

}  // namespace

// Its defaults (learning on, every list empty) are what the constructor falls back to when
// fromJson throws on a file.
struct ConfigManager::Snippets {
  std::vector<std::string> customWords;
  std::vector<ShortcutEntry> shortcuts;
  std::vector<LearnedCorrection> learnedCorrections;
  bool correctionLearningEnabled = true;

  Json toJson() const {
    return {{"customWords", customWords},
            {"shortcuts", encodeArray(shortcuts)},
            {"learnedCorrections", encodeArray(learnedCorrections)},
            {"correctionLearningEnabled", correctionLearningEnabled}};
  }

  static Snippets fromJson(const Json& object) {
    Snippets snippets;
    snippets.customWords = json::requireStringArray(object, "customWords");
    snippets.shortcuts = decodeArray<ShortcutEntry>(object, "shortcuts");
    snippets.learnedCorrections = decodeArray<LearnedCorrection>(object, "learnedCorrections");
    snippets.correctionLearningEnabled = json::requireBool(object, "correctionLearningEnabled");
    return snippets;
  }
};

// Picks the log message in saveLocked. `word` serves custom words and shortcuts alike, and it is
// the only value logged under the service component.
enum class ConfigManager::SaveFailure { word, learnedCorrection, removeCorrection, clearCorrections, learningSwitch };

ConfigManager::ConfigManager(FileSystem& fileSystem, const Clock& wallClock, Logger& logger, Options options)
    : wallClock_(wallClock),
      logger_(logger),
      file_(fileSystem, options.folder / "config.json", kConfigLimits),
      config_(std::make_unique<Snippets>()) {
  try {
    createPrivateFolders(fileSystem, options.folder);
  } catch (const std::exception&) {
    // Not fatal here: the first save fails and says why.
  }
  try {
    // When load() yields nothing, the defaults from the initializer stay. A document that does not
    // decode throws into the handler below.
    if (std::optional<Json> document = file_.load()) *config_ = Snippets::fromJson(*document);
  } catch (const std::exception& error) {
    // Starting from the defaults must not cost the user what the file still holds:
    // it is kept under another name, where no later save can overwrite it.
    *config_ = Snippets{};
    const std::string reason = error.what();
    try {
      // The kept-aside copy is stamped with the wall-clock time. A nullopt result is still logged,
      // as kept_as null.
      const std::optional<std::string> keptAs = file_.keepAside(WallClock::toTimePoint(wallClock_.now()));
      logger_.log(Level::warn, Component::config, "Unreadable config file kept aside",
                  Json{{"reason", reason}, {"kept_as", keptAs ? Json(*keptAs) : Json(nullptr)}});
    } catch (const std::exception& moveError) {
      // Nothing is rethrown, so construction still finishes with the defaults.
      logger_.log(Level::error, Component::config, "Unreadable config file could not be kept aside",
                  std::string_view(moveError.what()), Json{{"reason", reason}});
    }
  }
}

ConfigManager::~ConfigManager() = default;

// Returns a copy taken under the lock, so the caller can read it while other threads change the
// config.
std::vector<std::string> ConfigManager::getCustomWords() const {
  std::lock_guard lock(mutex_);
  return config_->customWords;
}

std::vector<ShortcutEntry> ConfigManager::getShortcuts() const {
  std::lock_guard lock(mutex_);
  return config_->shortcuts;
}

std::vector<LearnedCorrection> ConfigManager::getLearnedCorrections() const {
  // Copies under the lock, then sorts after releasing it, highest confidence first. stable_sort
  // keeps stored order among ties, so confidences 0.4(a), 0.9, 0.4(b) come out as 0.9, 0.4(a),
  // 0.4(b).
  std::vector<LearnedCorrection> corrections;
  {
    std::lock_guard lock(mutex_);
    corrections = config_->learnedCorrections;
  }
  std::stable_sort(corrections.begin(), corrections.end(),
                   [](const LearnedCorrection& a, const LearnedCorrection& b) { return a.confidence > b.confidence; });
  return corrections;
}

bool ConfigManager::isCorrectionLearningEnabled() const {
  std::lock_guard lock(mutex_);
  return config_->correctionLearningEnabled;
}

// Builds the caller-facing view. Each correction gets its id() and its type as a string, and only
// the listed fields appear, so lastSeenAt is not exposed.
Json ConfigManager::getConfigEntries() const {
  std::lock_guard lock(mutex_);
  Json shortcuts = Json::array();
  for (const ShortcutEntry& shortcut : config_->shortcuts) {
    shortcuts.push_back({{"trigger", shortcut.trigger}, {"expansion", shortcut.expansion}});
  }
  Json corrections = Json::array();
  for (const LearnedCorrection& correction : config_->learnedCorrections) {
    corrections.push_back({{"id", correction.id()},
                           {"incorrectForm", correction.incorrectForm},
                           {"correctForm", correction.correctForm},
                           {"type", std::string(toString(correction.type))},
                           {"confidence", correction.confidence},
                           {"occurrences", correction.occurrences}});
  }
  return {{"customWords", config_->customWords},
          {"shortcuts", std::move(shortcuts)},
          {"learnedCorrections", std::move(corrections)},
          {"correctionLearningEnabled", config_->correctionLearningEnabled}};
}

// Writes the whole config. A std::exception from the write is caught, one error is queued on
// `logs`, and false tells the caller to undo its edit while still holding the lock.
bool ConfigManager::saveLocked(StoreLogBatch& logs, SaveFailure failure) {
  try {
    file_.write(config_->toJson());
    return true;
  } catch (const std::exception& error) {
    const std::string text = error.what();
    Component component = Component::config;
    const char* message = "";
    switch (failure) {
      case SaveFailure::word:
        component = Component::service;
        message = "Failed to save config";
        break;
      case SaveFailure::learnedCorrection:
        message = "Failed to save learned correction, rolled back";
        break;
      case SaveFailure::removeCorrection:
        message = "Failed to remove learned correction";
        break;
      case SaveFailure::clearCorrections:
        message = "Failed to clear learned corrections";
        break;
      case SaveFailure::learningSwitch:
        message = "Failed to save correction learning setting";
        break;
    }
    // Captures by value, so the queued entry refers neither to `error` nor to this frame's locals.
    logs.add([component, message, text](Logger& logger) {
      logger.log(Level::error, component, message, std::string_view(text), Json::object());
    });
    return false;
  }
}

// Takes no lock itself: every caller already holds mutex_, including addLearnedCorrection when it
// promotes a word. Input that is empty after trimming and canonically equivalent duplicates are
// rejected; for example "  Foo " is stored as "Foo".
bool ConfigManager::addCustomWordLocked(std::string_view word, StoreLogBatch& logs) {
  const std::string trimmed(trimWhitespace(word));
  if (trimmed.empty()) return false;
  auto& words = config_->customWords;
  if (std::any_of(words.begin(), words.end(),
                  [&](const std::string& stored) { return canonicallyEquivalent(stored, trimmed); })) {
    return false;
  }
  words.push_back(trimmed);
  // Undoes the append when the write fails, so the list is as it was before the call.
  if (saveLocked(logs, SaveFailure::word)) return true;
  words.pop_back();
  return false;
}

bool ConfigManager::addCustomWord(std::string_view word) {
  return runLockedThenLog(mutex_, logger_, [&](StoreLogBatch& logs) { return addCustomWordLocked(word, logs); });
}

// `word` is matched untrimmed, and only the first canonically equivalent entry is removed.
bool ConfigManager::removeCustomWord(std::string_view word) {
  return runLockedThenLog(mutex_, logger_, [&](StoreLogBatch& logs) {
    auto& words = config_->customWords;
    const auto index = indexOfFirst(words, [&](const std::string& stored) { return canonicallyEquivalent(stored, word); });
    if (index < 0) return false;
    // Keeps the removed entry so that a failed save can put it back at the same index, leaving the
    // order unchanged.
    std::string removed = std::move(words[static_cast<std::size_t>(index)]);
    words.erase(words.begin() + index);
    if (saveLocked(logs, SaveFailure::word)) return true;
    words.insert(words.begin() + index, std::move(removed));
    return false;
  });
}

bool ConfigManager::addShortcut(std::string_view trigger, std::string_view expansion) {
  return runLockedThenLog(mutex_, logger_, [&](StoreLogBatch& logs) {
    // The trigger loses surrounding whitespace, and the expansion loses surrounding whitespace and
    // newlines. If either ends up empty, the shortcut is rejected.
    ShortcutEntry entry{std::string(trimWhitespace(trigger)), std::string(trimWhitespaceAndNewlines(expansion))};
    if (entry.trigger.empty() || entry.expansion.empty()) return false;
    auto& shortcuts = config_->shortcuts;
    // Duplicates are judged by trigger alone, so a second expansion for an existing trigger is
    // refused, not replaced.
    if (std::any_of(shortcuts.begin(), shortcuts.end(),
                    [&](const ShortcutEntry& stored) { return canonicallyEquivalent(stored.trigger, entry.trigger); })) {
      return false;
    }
    shortcuts.push_back(std::move(entry));
    if (saveLocked(logs, SaveFailure::word)) return true;
    shortcuts.pop_back();
    return false;
  });
}

bool ConfigManager::removeShortcut(std::string_view trigger) {
  return runLockedThenLog(mutex_, logger_, [&](StoreLogBatch& logs) {
    auto& shortcuts = config_->shortcuts;
    const auto index = indexOfFirst(
        shortcuts, [&](const ShortcutEntry& stored) { return canonicallyEquivalent(stored.trigger, trigger); });
    if (index < 0) return false;
    ShortcutEntry removed = std::move(shortcuts[static_cast<std::size_t>(index)]);
    shortcuts.erase(shortcuts.begin() + index);
    if (saveLocked(logs, SaveFailure::word)) return true;
    shortcuts.insert(shortcuts.begin() + index, std::move(removed));
    return false;
  });
}

void ConfigManager::addLearnedCorrection(const LearnedCorrection& correction) {
  runLockedThenLog(mutex_, logger_, [&](StoreLogBatch& logs) {
    auto& corrections = config_->learnedCorrections;
    // Snapshot for the single rollback at the end, which covers both branches below.
    const std::vector<LearnedCorrection> before = corrections;

    const auto sameWords = [&](const LearnedCorrection& stored) {
      return canonicallyEquivalent(stored.incorrectForm, correction.incorrectForm) &&
             canonicallyEquivalent(stored.correctForm, correction.correctForm);
    };
    const auto repeat = indexOfFirst(corrections, sameWords);
    // A repeat raises confidence by 0.2, capped at 1.0. For example, an entry stored at 0.5 goes
    // to 0.7, then to 0.9 on the next repeat, which passes the 0.8 promotion threshold.
    if (repeat >= 0) {
      LearnedCorrection& stored = corrections[static_cast<std::size_t>(repeat)];
      // A count read from the file may already sit at the top of the range.
      if (stored.occurrences < std::numeric_limits<std::int64_t>::max()) stored.occurrences += 1;
      // lastSeenAt is updated on every repeat, even when occurrences has stopped counting.
      stored.lastSeenAt = WallClock::toTimePoint(wallClock_.now());
      stored.confidence = std::min(stored.confidence + 0.2, 1.0);
      // Style corrections are never promoted. The promotion message is logged only when
      // addCustomWordLocked actually added the word, so a word already present logs nothing.
      if (stored.confidence >= 0.8 && stored.type != CorrectionType::style) {
        const CorrectionType type = stored.type;
        const std::string correctForm = stored.correctForm;
        if (addCustomWordLocked(correctForm, logs)) {
          // Logs the word's length in graphemes, not the word itself.
          const auto characters = static_cast<std::int64_t>(graphemeCount(correctForm));
          logs.add([type, characters](Logger& logger) {
            logger.info(Component::correction, "Promoted learned correction to custom words",
                        Json{{"type", std::string(toString(type))}, {"correct_char_count", characters}});
          });
        }
      }
    } else {
      // At the cap, one lowest-confidence entry is evicted before the new one is appended.
      if (corrections.size() >= kMaxLearnedCorrections) {
        // min_element keeps the first of equal minima: the earliest stored goes.
        corrections.erase(std::min_element(
            corrections.begin(), corrections.end(),
            [](const LearnedCorrection& a, const LearnedCorrection& b) { return a.confidence < b.confidence; }));
      }
      // A new correct form for a known incorrect form replaces the old mapping: entries with the
      // same incorrect form but another correct form are dropped. An exact pair cannot be here,
      // since it took the repeat branch.
      std::erase_if(corrections, [&](const LearnedCorrection& stored) {
        return canonicallyEquivalent(stored.incorrectForm, correction.incorrectForm) &&
               !canonicallyEquivalent(stored.correctForm, correction.correctForm);
      });
      corrections.push_back(correction);
    }

    // A failed save restores the snapshot. The returned true is discarded by this void method, so
    // the failure reaches the outside only through the log.
    if (!saveLocked(logs, SaveFailure::learnedCorrection)) corrections = before;
    return true;
  });
}

bool ConfigManager::removeLearnedCorrection(std::string_view id) {
  return runLockedThenLog(mutex_, logger_, [&](StoreLogBatch& logs) {
    auto& corrections = config_->learnedCorrections;
    // Ids are compared with canonicallyEquivalent, like words, rather than byte for byte.
    const auto index = indexOfFirst(
        corrections, [&](const LearnedCorrection& stored) { return canonicallyEquivalent(stored.id(), id); });
    if (index < 0) return false;
    LearnedCorrection removed = std::move(corrections[static_cast<std::size_t>(index)]);
    corrections.erase(corrections.begin() + index);
    if (saveLocked(logs, SaveFailure::removeCorrection)) return true;
    corrections.insert(corrections.begin() + index, std::move(removed));
    return false;
  });
}

bool ConfigManager::clearLearnedCorrections() {
  return runLockedThenLog(mutex_, logger_, [&](StoreLogBatch& logs) {
    // clear() after the move puts the moved-from vector into a known empty state, which the move
    // alone does not promise.
    std::vector<LearnedCorrection> old = std::move(config_->learnedCorrections);
    config_->learnedCorrections.clear();
    if (saveLocked(logs, SaveFailure::clearCorrections)) return true;
    config_->learnedCorrections = std::move(old);
    return false;
  });
}

void ConfigManager::setCorrectionLearningEnabled(bool enabled) {
  runLockedThenLog(mutex_, logger_, [&](StoreLogBatch& logs) {
    // Restores the previous value when the write fails; the caller learns of the failure only from
    // the log.
    const bool old = config_->correctionLearningEnabled;
    config_->correctionLearningEnabled = enabled;
    if (!saveLocked(logs, SaveFailure::learningSwitch)) config_->correctionLearningEnabled = old;
    return true;
  });
}

}  // namespace murmurel
