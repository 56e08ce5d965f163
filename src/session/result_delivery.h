#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/transcription_result.h"
#include "session/insertion_context.h"

namespace murmurel {

class AccessibleTextField;
class KeystrokeSimulator;
class Logger;
class TextFieldAccessibility;
class Clipboard;

// What the session shows of the last dictation.
struct PublishedResult {
  std::string lastTranscription;
  std::string lastRawText;
  std::optional<std::string> lastLanguage;
  bool lastLLMBypassed = false;
  std::optional<std::string> lastError;
  bool operator==(const PublishedResult&) const = default;
};

// Delivers a processed dictation: publishes it, records it in the history, inserts it
// at the cursor of the focused field with the right spacing, and starts learning from
// the user's corrections of it.
class ResultDelivery {
 public:
  static constexpr std::string_view kPasteFailedMessage =
      "Accessibility permission lost — text copied to clipboard instead";

  struct Collaborators {
    KeystrokeSimulator* keystrokes = nullptr;
    TextFieldAccessibility* accessibility = nullptr;
    Clipboard* clipboard = nullptr;
    // Called on the main thread at each change of what is shown.
    std::function<void(const PublishedResult&)> publish;
    // Records the history entry; must return at once and do the writing elsewhere.
    std::function<void(const ProcessingResult&)> addHistoryEntry;
    // Starts learning from the edits of the pasted text; the offset is the cursor's
    // before the paste. Returns at once.
    std::function<void(std::string originalText, std::shared_ptr<AccessibleTextField> field,
                       std::int64_t insertionOffset)>
        startCorrectionLearning;
  };

  // Logs to `logger`, which must outlive it.
  ResultDelivery(Logger& logger, Collaborators collaborators);
  ~ResultDelivery();
  ResultDelivery(const ResultDelivery&) = delete;
  ResultDelivery& operator=(const ResultDelivery&) = delete;

  // On the main thread; `done` runs on the main thread once the text is delivered and
  // the user's clipboard is back. Never throws.
  void applyResult(const ProcessingResult& result, std::function<void()> done);

  // The character before the cursor: nothing is read at the start of the field, and
  // what cannot be read is unknown.
  static LeftContext getCharBeforeCursor(AccessibleTextField& field, std::int64_t cursorOffset);

 private:
  void finish(bool pasted, const ProcessingResult& result, const std::string& spaced,
              const std::shared_ptr<AccessibleTextField>& field, std::optional<std::int64_t> cursorOffset,
              PublishedResult published);

  Collaborators c_;
  Logger& logger_;
  // Cleared when the delivery goes, so that a paste still waiting ends nothing.
  std::shared_ptr<ResultDelivery*> alive_;
};

}  // namespace murmurel
