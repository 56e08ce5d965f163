/*
 * Delivers a processed dictation. applyResult first publishes the result and hands it to the
 * history, then reads the focused field's cursor and the character before it to space the text,
 * and asks the keystroke simulator to paste. The paste's completion reaches finish only through a
 * weak pointer to a shared slot that the destructor nulls; a completion arriving later does
 * nothing, and `done` is not run. On success finish starts correction learning. On failure it
 * publishes again with an error and puts the text on the clipboard.
 */
#include "session/result_delivery.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/grapheme_clusters.h"
#include "base/unicode.h"
#include "diagnostics/logger.h"
#include "session/clipboard.h"
#include "session/keystroke_simulator.h"
#include "session/text_field_accessibility.h"

namespace murmurel {

using Component = Logger::Component;

namespace {

// Enough characters to hold the whole last cluster of any text met in practice (an
// emoji family, a letter with several marks), so it is not cut in the middle.
constexpr std::int64_t kLeftWindow = 16;

}  // namespace

ResultDelivery::ResultDelivery(Logger& logger, Collaborators collaborators)
    : c_(std::move(collaborators)), logger_(logger), alive_(std::make_shared<ResultDelivery*>(this)) {}

// A completion that already locked the slot sees null and returns.
ResultDelivery::~ResultDelivery() { *alive_ = nullptr; }

LeftContext ResultDelivery::getCharBeforeCursor(AccessibleTextField& field, std::int64_t cursorOffset) {
  // Offset zero or below is the start of the field, and nothing is read.
  if (cursorOffset <= 0) return LeftContext::startOfField();
  // Reads at most 16 characters before the cursor. For example, offset 40 reads 24 to 40, and
  // offset 5 reads 0 to 5.
  const std::optional<std::string> before = field.text(std::max<std::int64_t>(0, cursorOffset - kLeftWindow), cursorOffset);
  if (!before || before->empty() || !isValidUtf8(*before)) return LeftContext::unknown();
  // The last whole cluster is kept, so a character built from several code points is not split.
  const auto characters = graphemeClusters(*before);
  return LeftContext::characterBefore(std::string(characters.back()));
}

void ResultDelivery::applyResult(const ProcessingResult& result, std::function<void()> done) {
  // Marked as bypassed when the text was not polished. There is no error yet.
  PublishedResult published{result.text, result.rawText, result.language, !result.llmPolished, std::nullopt};
  if (c_.publish) c_.publish(published);
  if (c_.addHistoryEntry) c_.addHistoryEntry(result);

  // A password field is treated as if nothing had the focus: neither its text nor its
  // cursor is read, for spacing or for learning.
  std::shared_ptr<AccessibleTextField> field = c_.accessibility->focusedTextField();
  std::optional<std::int64_t> cursorOffset;
  // A password field leaves the offset empty, so axAvailable is false and the left context is
  // unknown.
  if (field && !field->isPassword()) cursorOffset = field->caretOffset();
  const bool axAvailable = field != nullptr && cursorOffset.has_value();
  const LeftContext left = axAvailable ? getCharBeforeCursor(*field, *cursorOffset) : LeftContext::unknown();
  const std::string spaced = InsertionContext::spacedText(left, result.text);
  logger_.debug(Component::keystroke, "Spacing decision",
                {{"text_char_count", graphemeCount(spaced)},
                 {"leftContext", InsertionContext::describeForLog(left)},
                 {"axAvailable", axAvailable}});

  std::weak_ptr<ResultDelivery*> alive = alive_;
  // Everything is captured by value, because applyResult returns before the paste finishes.
  c_.keystrokes->pasteText(spaced, [alive, result, spaced, field, cursorOffset, published,
                                    done = std::move(done)](bool pasted) {
    const auto self = alive.lock();
    // A delivery destroyed before the paste finished ends here, and `done` is not called.
    if (!self || *self == nullptr) return;
    (*self)->finish(pasted, result, spaced, field, cursorOffset, published);
    if (done) done();
  });
}

void ResultDelivery::finish(bool pasted, const ProcessingResult& result, const std::string& spaced,
                            const std::shared_ptr<AccessibleTextField>& field,
                            std::optional<std::int64_t> cursorOffset, PublishedResult published) {
  if (pasted) {
    // An empty spaced text means nothing was inserted, so there is nothing to learn from.
    if (spaced.empty()) {
      // Nothing was inserted, so there is nothing to learn from.
    } else if (field && cursorOffset) {
      if (c_.startCorrectionLearning) c_.startCorrectionLearning(spaced, field, *cursorOffset);
    } else {
      logger_.debug(Component::correction, std::string("Correction learning skipped: focusedElement=") +
                                               (field ? "true" : "false") +
                                               ", cursorOffset=" + (cursorOffset ? "true" : "false"));
    }
  } else {
    // Publishes a copy of the first result with the error added. The clipboard gets the unspaced
    // text.
    published.lastError = std::string(kPasteFailedMessage);
    if (c_.publish) c_.publish(published);
    c_.clipboard->setText(result.text, {});
  }
  // Logged on success and on failure alike.
  logger_.info(Component::app, "Transcription complete",
               {{"language", result.language}, {"llmPolished", result.llmPolished}});
}

}  // namespace murmurel
