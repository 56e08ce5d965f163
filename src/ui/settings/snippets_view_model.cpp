/*
 * Keeps the Snippets tab's copies of the vocabulary store in step with it. Each action asks the
 * store first, and only when the store reports success does it clear entry fields or read lists
 * again, so a refusal changes nothing on screen. loadEntries compares each fresh read with the
 * copy it holds and gathers the bits of those that differ into one announce call, which stays
 * silent when the mask is zero.
 */
#include "ui/settings/snippets_view_model.h"

#include <algorithm>
#include <cmath>

#include "base/unicode.h"
#include "session/config_manager.h"

namespace murmurel {

SnippetsViewModel::SnippetsViewModel(ConfigManager& store) : store_(store) {}

bool SnippetsViewModel::canAddCustomWord() const { return !trimWhitespace(newCustomWord_).empty(); }

bool SnippetsViewModel::canAddShortcut() const {
  return !trimWhitespace(newShortcutTrigger_).empty() && !newShortcutExpansion_.empty();
}

void SnippetsViewModel::loadEntries() {
  std::uint32_t changes = 0;
  // Assigns only on a difference: if only the words changed, changes ends as customWordsChanged
  // (1), and a store that is unchanged gives 0 and no callback.
  auto assign = [&changes](auto& field, auto value, Change change) {
    if (field == value) return;
    field = std::move(value);
    changes |= change;
  };
  // Separate reads, each set as soon as it is read, as the store may change between them.
  assign(customWords_, store_.getCustomWords(), customWordsChanged);
  assign(shortcuts_, store_.getShortcuts(), shortcutsChanged);
  assign(learnedCorrections_, store_.getLearnedCorrections(), learnedCorrectionsChanged);
  assign(correctionLearningEnabled_, store_.isCorrectionLearningEnabled(), correctionLearningChanged);
  announce(changes);
}

void SnippetsViewModel::addCustomWord() {
  const std::string word(trimWhitespace(newCustomWord_));
  if (word.empty()) return;
  if (!store_.addCustomWord(word)) return;
  newCustomWord_.clear();
  // The field bit is announced alone, before the reload, so a successful add sends two
  // notifications, not one combined mask.
  announce(entryFieldsChanged);
  loadEntries();
}

void SnippetsViewModel::addShortcut() {
  const std::string trigger(trimWhitespace(newShortcutTrigger_));
  if (trigger.empty() || newShortcutExpansion_.empty()) return;
  if (!store_.addShortcut(trigger, newShortcutExpansion_)) return;
  newShortcutTrigger_.clear();
  newShortcutExpansion_.clear();
  announce(entryFieldsChanged);
  loadEntries();
}

void SnippetsViewModel::removeLearnedCorrection(std::string_view id) {
  if (!store_.removeLearnedCorrection(id)) return;
  // Only the corrections are read again, so a word added elsewhere meanwhile stays unseen until
  // the next loadEntries.
  learnedCorrections_ = store_.getLearnedCorrections();
  announce(learnedCorrectionsChanged);
}

void SnippetsViewModel::removeCustomWord(std::string_view word) {
  if (store_.removeCustomWord(word)) loadEntries();
}

void SnippetsViewModel::removeShortcut(std::string_view trigger) {
  if (store_.removeShortcut(trigger)) loadEntries();
}

void SnippetsViewModel::setCorrectionLearningEnabled(bool enabled) {
  store_.setCorrectionLearningEnabled(enabled);
  correctionLearningEnabled_ = store_.isCorrectionLearningEnabled();
  // Also when the value did not change: the switch the user flipped must flip back.
  announce(correctionLearningChanged);
}

void SnippetsViewModel::clearLearnedCorrections() {
  if (!store_.clearLearnedCorrections()) return;
  // Emptied locally instead of read again, since the store has reported that it cleared them.
  learnedCorrections_.clear();
  announce(learnedCorrectionsChanged);
}

std::int64_t confidencePercent(double confidence) {
  // NaN and both infinities show 0, +infinity included.
  if (!std::isfinite(confidence)) return 0;
  // Clamped before scaling: 1.5 shows 100 and -0.2 shows 0.
  return static_cast<std::int64_t>(std::trunc(std::clamp(confidence, 0.0, 1.0) * 100.0));
}

bool isConfidentCorrection(double confidence) { return confidence >= 0.8; }

}  // namespace murmurel
