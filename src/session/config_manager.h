#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "session/learned_correction.h"
#include "session/store_document_file.h"
#include "session/store_log_batch.h"

namespace murmurel {

class Clock;
class FileSystem;
class Logger;

// What the user has taught the application: custom words, personal shortcuts, the
// corrections learned from their edits and the switch for learning them. Memory is
// authoritative; "config.json" in the support folder is rewritten whole after every
// change, and a change whose save fails is undone. Safe from any thread: each
// operation, with its save and any rollback, is one step that readers never see half
// done.
//
// Text comparisons are exact and case-sensitive, but text that differs only in its
// Unicode normal form is equal.
class ConfigManager {
 public:
  struct Options {
    std::filesystem::path folder;  // holds "config.json"; made (0700) when missing
  };

  static constexpr std::size_t kMaxLearnedCorrections = 200;

  // Keeps its file through `fileSystem`, dates what it keeps aside by `wallClock` and
  // logs to `logger`; all three must outlive the store.
  ConfigManager(FileSystem& fileSystem, const Clock& wallClock, Logger& logger, Options options);
  ~ConfigManager();
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;


  const std::filesystem::path& configURL() const { return file_.path(); }

  std::vector<std::string> getCustomWords() const;
  std::vector<ShortcutEntry> getShortcuts() const;
  // Highest confidence first; equal confidences keep their stored order.
  std::vector<LearnedCorrection> getLearnedCorrections() const;
  bool isCorrectionLearningEnabled() const;
  // For the settings window: "customWords" (strings), "shortcuts" ({"trigger",
  // "expansion"}), "learnedCorrections" in stored order ({"id", "incorrectForm",
  // "correctForm", "type", "confidence", "occurrences"}) and "correctionLearningEnabled".
  nlohmann::json getConfigEntries() const;

  // true: changed and saved. false: rejected, or the save failed and the change was undone.
  bool addCustomWord(std::string_view word);
  bool removeCustomWord(std::string_view word);
  bool addShortcut(std::string_view trigger, std::string_view expansion);
  bool removeShortcut(std::string_view trigger);
  // Merges a repeat into the stored correction (one more occurrence, confidence +0.2
  // up to 1.0, words of names and vocabulary promoted to custom words from 0.8), or
  // stores a new one: the lowest confidence goes when 200 are stored, and a new
  // correct form replaces older ones of the same incorrect form. Does not look at the
  // learning switch.
  void addLearnedCorrection(const LearnedCorrection& correction);
  bool removeLearnedCorrection(std::string_view id);
  bool clearLearnedCorrections();
  void setCorrectionLearningEnabled(bool enabled);

 private:
  struct Snippets;
  enum class SaveFailure;

  bool addCustomWordLocked(std::string_view word, StoreLogBatch& logs);
  // Writes the whole vocabulary; on failure logs the operation's error entry and
  // answers false, and the caller undoes its change.
  bool saveLocked(StoreLogBatch& logs, SaveFailure failure);

  const Clock& wallClock_;
  Logger& logger_;
  mutable std::mutex mutex_;
  StoreDocumentFile file_;
  std::unique_ptr<Snippets> config_;
};

}  // namespace murmurel
