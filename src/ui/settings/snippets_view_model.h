#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "session/learned_correction.h"

namespace murmurel {

class ConfigManager;

// What the Snippets tab shows of the user's vocabulary, and the text of its three entry
// fields. It keeps nothing of its own: the lists are copies of what the vocabulary store
// held when they were last read, and every change goes through the store, after which
// the lists are read again. A refused or failed change leaves lists and fields as they
// were, so the typed text stays for another try; the store logs a failed save itself.
//
// Runs on the GUI thread. The store answers from memory and writes its file before it
// answers, so each call here is one short visit to it.
class SnippetsViewModel {
 public:
  // What a change touched, so that a view redraws only that.
  enum Change : std::uint32_t {
    customWordsChanged = 1u << 0,
    shortcutsChanged = 1u << 1,
    learnedCorrectionsChanged = 1u << 2,
    correctionLearningChanged = 1u << 3,
    entryFieldsChanged = 1u << 4,
  };

  // `store` must outlive the view model.
  explicit SnippetsViewModel(ConfigManager& store);

  // Told after each change, with the Change bits of what changed.
  std::function<void(std::uint32_t changes)> changed;

  const std::vector<std::string>& customWords() const { return customWords_; }
  const std::vector<ShortcutEntry>& shortcuts() const { return shortcuts_; }
  // Highest confidence first.
  const std::vector<LearnedCorrection>& learnedCorrections() const { return learnedCorrections_; }
  // On until the first load.
  bool correctionLearningEnabled() const { return correctionLearningEnabled_; }

  const std::string& newCustomWord() const { return newCustomWord_; }
  const std::string& newShortcutTrigger() const { return newShortcutTrigger_; }
  const std::string& newShortcutExpansion() const { return newShortcutExpansion_; }
  // The entry fields as the user types; not reported through `changed`, since the
  // field that typed it shows it already.
  void setNewCustomWord(std::string text) { newCustomWord_ = std::move(text); }
  void setNewShortcutTrigger(std::string text) { newShortcutTrigger_ = std::move(text); }
  void setNewShortcutExpansion(std::string text) { newShortcutExpansion_ = std::move(text); }

  // The typed word has something besides spaces and tabs.
  bool canAddCustomWord() const;
  // The trigger has something besides spaces and tabs, and the expansion is not empty.
  // The expansion is not trimmed here: one of spaces only reaches the store, which
  // refuses it.
  bool canAddShortcut() const;

  // Reads the four lists and the switch from the store again; the entry fields stay.
  void loadEntries();
  // Adds the typed word, trimmed, and on success clears the field and reloads.
  void addCustomWord();
  // Adds the trimmed trigger with the expansion as typed; on success clears both fields
  // and reloads.
  void addShortcut();
  // Removes the correction with this identity; on success reads only the corrections
  // again.
  void removeLearnedCorrection(std::string_view id);
  // Remove the stored word or shortcut (exact text); on success everything is reloaded.
  void removeCustomWord(std::string_view word);
  void removeShortcut(std::string_view trigger);
  // Saves the switch, then shows what the store holds afterwards: the old value when
  // the save failed.
  void setCorrectionLearningEnabled(bool enabled);
  // Empties the corrections; on success the list on screen is emptied without a reload.
  void clearLearnedCorrections();

 private:
  void announce(std::uint32_t changes) const {
    if (changes != 0 && changed) changed(changes);
  }

  ConfigManager& store_;
  std::vector<std::string> customWords_;
  std::vector<ShortcutEntry> shortcuts_;
  std::vector<LearnedCorrection> learnedCorrections_;
  bool correctionLearningEnabled_ = true;
  std::string newCustomWord_;
  std::string newShortcutTrigger_;
  std::string newShortcutExpansion_;
};

// The confidence as a whole percentage, cut toward zero (0.8999999999999999 is 89), and
// whether it counts as sure (0.8 or more, tested on the confidence itself, so
// 0.7999999999999999 shows 80 and is not).
std::int64_t confidencePercent(double confidence);
bool isConfidentCorrection(double confidence);

}  // namespace murmurel
