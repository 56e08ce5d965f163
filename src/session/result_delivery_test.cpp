#include "session/result_delivery.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/test_support/test_log.h"
#include "session/keystroke_simulator.h"
#include "session/permission_checker.h"
#include "session/test_support/app_state_fakes.h"
#include "session/test_support/text_field_fakes.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;
using testing::FakeAccessibility;
using testing::FakeClipboard;
using testing::FakeTextField;

class DeliveryPermissions final : public PermissionCheckerProtocol {
 public:
  MicrophoneAuthorization microphoneAuthorizationStatus() override { return {}; }
  AccessibilityTrust accessibilityTrust(bool prompt) override {
    prompted = prompted || prompt;
    if (undetermined) return {false, "the X server did not answer", true};
    return {trusted, trusted ? "" : "no accessibility bus"};
  }
  bool canCreateEventTap() override { return true; }
  bool trusted = true;
  bool undetermined = false;  // the check could not be made
  bool prompted = false;
};

// Types the paste: the target application reads the clipboard into the field.
class FakePasteKeystroke final : public PasteKeystroke {
 public:
  PasteShortcut shortcutForFrontApplication() override { return frontShortcut; }
  bool sendPaste(PasteShortcut shortcut) override {
    ++sent;
    sentShortcuts.push_back(shortcut);
    if (!works) return false;
    if (onPaste) onPaste();
    return true;
  }
  PasteShortcut frontShortcut = PasteShortcut::controlV;
  bool works = true;
  int sent = 0;
  std::vector<PasteShortcut> sentShortcuts;
  std::function<void()> onPaste;
};

struct Started {
  std::string text;
  std::shared_ptr<AccessibleTextField> field;
  std::int64_t offset;
};

class ResultDeliveryTest : public ::testing::Test {
 protected:
  ResultDeliveryTest() : scheduler_(clock_) { assemble(); }

  // The paste and the delivery over it, as at start: no quit asked for yet.
  void assemble() {
    delivery_.reset();
    keystrokes_ = std::make_unique<KeystrokeSimulator>(
        log_.logger(),
        KeystrokeSimulator::Collaborators{&clipboard_, &keys_, &permissions_, &scheduler_, &main_, &primary_, &clock_});
    ResultDelivery::Collaborators c;
    c.keystrokes = keystrokes_.get();
    c.accessibility = &accessibility_;
    c.clipboard = &clipboard_;
    c.publish = [this](const PublishedResult& published) { published_.push_back(published); };
    c.addHistoryEntry = [this](const ProcessingResult& result) { history_.push_back(result.text); };
    c.startCorrectionLearning = [this](std::string text, std::shared_ptr<AccessibleTextField> field,
                                       std::int64_t offset) { learners_.push_back({std::move(text), field, offset}); };
    delivery_ = std::make_unique<ResultDelivery>(log_.logger(), std::move(c));
  }

  // The field the paste goes into; the paste inserts the clipboard's text at the caret.
  std::shared_ptr<FakeTextField> focus(std::string text, std::optional<std::int64_t> caret) {
    auto field = std::make_shared<FakeTextField>(text, caret);
    accessibility_.focused = field;
    keys_.onPaste = [this, field, text] {
      field->setText(text + clipboard_.plainText().value_or(""));
      field->setCaret(999);
    };
    return field;
  }

  // Delivers and returns whether `done` ran before the restore delay passed.
  bool deliver(const ProcessingResult& result) {
    delivery_->applyResult(result, [this] { ++done_; });
    main_.runPending();
    const bool early = done_ > 0;
    scheduler_.advance(KeystrokeSimulator::kRestoreDelay);
    main_.runPending();
    return early;
  }

  nlohmann::json only(std::string_view message) {
    auto entries = log_.entries(message);
    EXPECT_EQ(entries.size(), 1u) << message;
    return entries.empty() ? nlohmann::json() : entries.front();
  }

  static ProcessingResult result(std::string text) { return {text, "raw " + text, "en", true, false}; }

  ManualClock clock_;
  testing::ManualSessionScheduler scheduler_;
  ManualMainExecutor main_;
  testing::TestLog log_;
  FakeClipboard clipboard_;
  FakeClipboard primary_;  // the primary selection
  FakePasteKeystroke keys_;
  DeliveryPermissions permissions_;
  FakeAccessibility accessibility_;
  std::unique_ptr<KeystrokeSimulator> keystrokes_;
  std::unique_ptr<ResultDelivery> delivery_;
  std::vector<PublishedResult> published_;
  std::vector<std::string> history_;
  std::vector<Started> learners_;
  int done_ = 0;
};

const ClipboardContents kRichClipboard = {
    {"text/html", "<b>kept</b>"},
    {"text/plain;charset=utf-8", "kept"},
    {"application/x-binary", std::string("\0\xff\x01\n", 4)},
    {"image/png", std::string(3 * 1024 * 1024, '\x89')},
};

TEST_F(ResultDeliveryTest, PastesSpacedTextAndRestoresEveryFormatAfterTheWait) {
  auto field = focus("Hello", 5);
  clipboard_.formats = kRichClipboard;
  // The paste runs on the main thread but does not block it: done comes only after the
  // restore delay.
  EXPECT_FALSE(deliver(result("world")));
  EXPECT_EQ(done_, 1);
  EXPECT_EQ(keys_.sent, 1);
  EXPECT_EQ(field->text(0, 100), "Hello world");
  EXPECT_EQ(clipboard_.formats, kRichClipboard);
  EXPECT_FALSE(permissions_.prompted);

  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(published_[0], (PublishedResult{"world", "raw world", "en", false, std::nullopt}));
  EXPECT_EQ(history_, std::vector<std::string>{"world"});
  // The learner gets the spaced text and the caret read before the paste.
  ASSERT_EQ(learners_.size(), 1u);
  EXPECT_EQ(learners_[0].text, " world");
  EXPECT_EQ(learners_[0].field, field);
  EXPECT_EQ(learners_[0].offset, 5);

  const auto spacing = only("Spacing decision");
  EXPECT_EQ(spacing["lvl"], "debug");
  EXPECT_EQ(spacing["cmp"], "keystroke");
  EXPECT_EQ(spacing["text_char_count"], 6);
  EXPECT_EQ(spacing["leftContext"], "character(other)");
  EXPECT_EQ(spacing["axAvailable"], true);
  EXPECT_EQ(only("Clipboard restored after paste")["lvl"], "debug");
  const auto complete = only("Transcription complete");
  EXPECT_EQ(complete["cmp"], "app");
  EXPECT_EQ(complete["language"], "en");
  EXPECT_EQ(complete["llmPolished"], true);
}

TEST_F(ResultDeliveryTest, OurTextIsOfferedWithTheTransientMarkers) {
  focus("", 0);
  ClipboardContents during;
  keys_.onPaste = [&] { during = clipboard_.formats; };
  deliver(result("hi"));
  EXPECT_EQ(during, (ClipboardContents{{FakeClipboard::kPlainText, "hi"},
                                       {"org.nspasteboard.AutoGeneratedType", ""},
                                       {"x-kde-passwordManagerHint", "secret"}}));
  EXPECT_EQ(only("Spacing decision")["leftContext"], "startOfField");
}

TEST_F(ResultDeliveryTest, AClipboardChangedDuringTheWaitIsKept) {
  focus("a", 1);
  clipboard_.formats = kRichClipboard;
  delivery_->applyResult(result("b"), [this] { ++done_; });
  clipboard_.formats = {{FakeClipboard::kPlainText, "the user's copy"}};
  scheduler_.advance(KeystrokeSimulator::kRestoreDelay);
  main_.runPending();
  EXPECT_EQ(done_, 1);
  EXPECT_EQ(clipboard_.formats, (ClipboardContents{{FakeClipboard::kPlainText, "the user's copy"}}));
  only("Clipboard modified by user — preserving their content");
}

// Terminals of the xterm kind paste the primary selection: it holds our text too for
// the paste and comes back afterwards. Other applications never see it touched, since
// taking it would end the selection the user made there.
TEST_F(ResultDeliveryTest, ThePrimarySelectionHoldsTheTextOnlyForTheShortcutThatPastesIt) {
  struct Case {
    PasteShortcut shortcut;
    bool readsPrimary;
  };
  const Case cases[] = {{PasteShortcut::controlV, false},
                        {PasteShortcut::controlShiftV, false},
                        {PasteShortcut::shiftInsert, true}};
  const ClipboardContents selection = {{FakeClipboard::kPlainText, "the user's selection"}, {"text/html", "<i>s</i>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.shortcut));
    focus("", 0);
    clipboard_.formats = kRichClipboard;
    primary_.formats = selection;
    primary_.writes = 0;
    keys_.frontShortcut = c.shortcut;
    keys_.sentShortcuts.clear();
    std::optional<std::string> clipboardDuring;
    std::optional<std::string> primaryDuring;
    keys_.onPaste = [&] {
      clipboardDuring = clipboard_.plainText();
      primaryDuring = primary_.plainText();
    };
    deliver(result("hi"));
    EXPECT_EQ(keys_.sentShortcuts, std::vector<PasteShortcut>{c.shortcut});
    EXPECT_EQ(clipboardDuring, "hi");
    EXPECT_EQ(clipboard_.formats, kRichClipboard);
    EXPECT_EQ(primary_.formats, selection);
    EXPECT_EQ(primaryDuring, c.readsPrimary ? "hi" : "the user's selection");
    EXPECT_EQ(primary_.writes, c.readsPrimary ? 2 : 0);  // our text, then the user's selection back
  }
  EXPECT_EQ(log_.entries("Primary selection restored after paste").size(), 1u);
}

TEST_F(ResultDeliveryTest, ASelectionTheUserMadeDuringTheWaitIsKeptAndTheClipboardStillComesBack) {
  focus("a", 1);
  clipboard_.formats = kRichClipboard;
  primary_.formats = {{FakeClipboard::kPlainText, "old selection"}};
  keys_.frontShortcut = PasteShortcut::shiftInsert;
  delivery_->applyResult(result("b"), [this] { ++done_; });
  primary_.formats = {{FakeClipboard::kPlainText, "new selection"}};
  scheduler_.advance(KeystrokeSimulator::kRestoreDelay);
  main_.runPending();
  EXPECT_EQ(done_, 1);
  EXPECT_EQ(primary_.formats, (ClipboardContents{{FakeClipboard::kPlainText, "new selection"}}));
  EXPECT_EQ(clipboard_.formats, kRichClipboard);
  only("Primary selection changed by user — preserving it");
  only("Clipboard restored after paste");
}

// A quit while the pasted text waits on the clipboard: the user's clipboard (and
// primary selection) must be back before the quit hands the clipboard to the desktop's
// clipboard manager, by the rule of the restore after the wait. The application's quit
// first lets the target take the text: it asks how long is left and lets that pass,
// while the restore's own timer leaves the paste to the quit; a quit that cannot wait
// restores at once. Either way nothing the paste would end or start afterwards runs,
// and a timer that fires later finds nothing left to do.
TEST_F(ResultDeliveryTest, AQuitDuringTheWaitRestoresByTheRuleAndEndsNothing) {
  struct Case {
    const char* name;
    PasteShortcut shortcut;
    bool userCopies;   // the user copies something during the wait
    bool userSelects;  // and selects something
  };
  const Case cases[] = {
      {"clipboard", PasteShortcut::controlV, false, false},
      {"clipboard and primary selection", PasteShortcut::shiftInsert, false, false},
      {"a copy meanwhile", PasteShortcut::shiftInsert, true, false},
      {"a selection meanwhile", PasteShortcut::shiftInsert, false, true},
  };
  const ClipboardContents selection = {{FakeClipboard::kPlainText, "the user's selection"}, {"text/html", "<i>s</i>"}};
  const ClipboardContents newCopy = {{FakeClipboard::kPlainText, "the user's new copy"}};
  const ClipboardContents newSelection = {{FakeClipboard::kPlainText, "the user's new selection"}};
  const auto count = [this](const char* message) { return log_.entries(message).size(); };
  const char* const kQuitRestore = "Quit during a paste — restoring the clipboard now";
  for (const bool waits : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (waits ? ", after the wait" : ", at once"));
      assemble();
      focus("a", 1);
      clipboard_.formats = kRichClipboard;
      primary_.formats = selection;
      primary_.writes = 0;
      keys_.frontShortcut = c.shortcut;
      delivery_->applyResult(result("b"), [this] { ++done_; });
      main_.runPending();
      const char* const clipboardLine =
          c.userCopies ? "Clipboard modified by user — preserving their content" : "Clipboard restored after paste";
      const std::size_t quitLines = count(kQuitRestore);
      const std::size_t clipboardLines = count(clipboardLine);
      const int clipboardWritesBefore = clipboard_.writes;
      const int primaryWritesBefore = primary_.writes;

      if (waits) {
        const std::optional<Clock::Duration> left = keystrokes_->timeLeftBeforeQuit();
        EXPECT_EQ(left, KeystrokeSimulator::kRestoreDelay);
        scheduler_.advance(100ms);
        if (c.userCopies) clipboard_.formats = newCopy;
        if (c.userSelects) primary_.formats = newSelection;
        // The restore's own timer comes as the wait ends: the selections still answer
        // the target until the quit itself puts them back.
        scheduler_.advance(left.value_or(0ms) - 100ms);
        main_.runPending();
        EXPECT_EQ(keystrokes_->timeLeftBeforeQuit(), 0ms);
        EXPECT_EQ(clipboard_.writes, clipboardWritesBefore);
        EXPECT_EQ(primary_.writes, primaryWritesBefore);
        EXPECT_EQ(count(clipboardLine), clipboardLines);
      } else {
        if (c.userCopies) clipboard_.formats = newCopy;
        if (c.userSelects) primary_.formats = newSelection;
      }

      keystrokes_->restoreBeforeQuit();
      EXPECT_EQ(clipboard_.formats, c.userCopies ? newCopy : kRichClipboard);
      EXPECT_EQ(primary_.formats, c.userSelects ? newSelection : selection);
      if (!pastesPrimarySelection(c.shortcut)) {
        EXPECT_EQ(primary_.writes, 0);
      }
      const auto quitRestores = log_.entries(kQuitRestore);
      ASSERT_EQ(quitRestores.size(), quitLines + 1);
      EXPECT_EQ(quitRestores.back()["lvl"], "debug");
      EXPECT_EQ(count(clipboardLine), clipboardLines + 1);
      EXPECT_EQ(keystrokes_->timeLeftBeforeQuit(), std::nullopt);

      // Neither the session's continuation nor the learner, not now and not when the
      // restore's timer fires; nothing is written again.
      const int clipboardWrites = clipboard_.writes;
      const int primaryWrites = primary_.writes;
      keystrokes_->restoreBeforeQuit();
      scheduler_.advance(KeystrokeSimulator::kRestoreDelay);
      main_.runPending();
      EXPECT_EQ(done_, 0);
      EXPECT_TRUE(learners_.empty());
      EXPECT_EQ(clipboard_.writes, clipboardWrites);
      EXPECT_EQ(primary_.writes, primaryWrites);
      EXPECT_EQ(count(kQuitRestore), quitLines + 1);
      EXPECT_EQ(count(clipboardLine), clipboardLines + 1);
    }
  }
  EXPECT_TRUE(log_.entries("Transcription complete").empty());
}

// Only a paste whose keys went out waits for its restore: after the restore, and after
// a paste that ended at once, a quit neither waits nor has anything to put back.
TEST_F(ResultDeliveryTest, AQuitAfterThePasteEndedNeitherWaitsNorTouchesAnything) {
  struct Case {
    const char* name;
    const char* text;
    bool trusted;
    bool keysWork;
    bool waitForTheRestore;
  };
  const Case cases[] = {
      {"nothing pasted yet", nullptr, true, true, false},
      {"restored after the wait", "b", true, true, true},
      {"keys not sent", "b", true, false, false},
      {"no permission", "b", false, true, false},
      {"nothing to paste", "", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    assemble();
    focus("a", 1);
    clipboard_.formats = kRichClipboard;
    primary_.formats = {{FakeClipboard::kPlainText, "the user's selection"}};
    keys_.frontShortcut = PasteShortcut::shiftInsert;
    permissions_.trusted = c.trusted;
    keys_.works = c.keysWork;
    done_ = 0;
    if (c.text != nullptr) {
      delivery_->applyResult(result(c.text), [this] { ++done_; });
      if (c.waitForTheRestore) {
        scheduler_.advance(KeystrokeSimulator::kRestoreDelay);
        main_.runPending();
      }
      ASSERT_EQ(done_, 1);
    }
    const ClipboardContents clipboard = clipboard_.formats;
    const int clipboardWrites = clipboard_.writes;
    const int primaryWrites = primary_.writes;
    EXPECT_EQ(keystrokes_->timeLeftBeforeQuit(), std::nullopt);
    keystrokes_->restoreBeforeQuit();
    EXPECT_EQ(clipboard_.formats, clipboard);
    EXPECT_EQ(clipboard_.writes, clipboardWrites);
    EXPECT_EQ(primary_.writes, primaryWrites);
    EXPECT_EQ(done_, c.text != nullptr ? 1 : 0);
  }
  EXPECT_TRUE(log_.entries("Quit during a paste — restoring the clipboard now").empty());
}

// The quit's wait is counted from when the paste's keys went out, on the scheduler's
// clock, and for pastes that overlap it is the latest one's. The earlier paste's timer,
// which comes during the wait, leaves both to the quit, which takes the later one back
// first: the user's clipboard is what remains. At once, the same unwinding holds.
TEST_F(ResultDeliveryTest, AQuitWaitsForTheLatestOfPastesThatOverlapThenUnwindsThemToTheUsersClipboard) {
  for (const bool waits : {false, true}) {
    SCOPED_TRACE(waits ? "after the wait" : "at once");
    assemble();
    clipboard_.formats = kRichClipboard;
    const std::size_t restoredBefore = log_.entries("Clipboard restored after paste").size();
    keystrokes_->pasteText("one", [this](bool) { ++done_; });
    scheduler_.advance(200ms);
    keystrokes_->pasteText("two", [this](bool) { ++done_; });
    scheduler_.advance(100ms);
    if (waits) {
      EXPECT_EQ(keystrokes_->timeLeftBeforeQuit(), 400ms);  // "two" went out at 200 ms
      scheduler_.advance(300ms);  // "one"'s timer has come
      main_.runPending();
      EXPECT_EQ(keystrokes_->timeLeftBeforeQuit(), 100ms);
      EXPECT_EQ(clipboard_.plainText(), "two");  // still there for "two"'s target
      scheduler_.advance(100ms);
      main_.runPending();
      EXPECT_EQ(keystrokes_->timeLeftBeforeQuit(), 0ms);
    }
    keystrokes_->restoreBeforeQuit();
    EXPECT_EQ(clipboard_.formats, kRichClipboard);
    EXPECT_EQ(log_.entries("Clipboard restored after paste").size(), restoredBefore + 2);
    EXPECT_EQ(done_, 0);
  }
}

TEST_F(ResultDeliveryTest, AnEmptyClipboardIsEmptyAgainAfterThePaste) {
  focus("a", 1);
  deliver(result("b"));
  EXPECT_TRUE(clipboard_.formats.empty());
  EXPECT_EQ(clipboard_.plainText(), std::nullopt);
}

TEST_F(ResultDeliveryTest, AnEmptyTextTouchesNothing) {
  focus("Hello", 5);
  clipboard_.formats = kRichClipboard;
  EXPECT_TRUE(deliver(result("")));
  EXPECT_EQ(keys_.sent, 0);
  EXPECT_EQ(clipboard_.writes, 0);
  EXPECT_TRUE(learners_.empty());
  EXPECT_TRUE(log_.entries("Correction learning skipped: focusedElement=true, cursorOffset=true").empty());
  EXPECT_EQ(only("Spacing decision")["text_char_count"], 0);
  only("Transcription complete");
}

TEST_F(ResultDeliveryTest, WithoutTrustNothingIsPastedAndTheUnspacedTextIsLeftOnTheClipboard) {
  focus("Hello", 5);
  clipboard_.formats = kRichClipboard;
  permissions_.trusted = false;
  EXPECT_TRUE(deliver(result("world")));
  EXPECT_EQ(keys_.sent, 0);
  EXPECT_EQ(clipboard_.formats, (ClipboardContents{{FakeClipboard::kPlainText, "world"}}));
  ASSERT_EQ(published_.size(), 2u);
  EXPECT_EQ(published_[1].lastError, "Accessibility permission lost — text copied to clipboard instead");
  EXPECT_TRUE(learners_.empty());
  EXPECT_EQ(only("No accessibility permission — paste aborted")["lvl"], "warn");
}

// Only a check that says no stops the paste; one that could not be made lets the keys
// decide, and they still report their own failure.
TEST_F(ResultDeliveryTest, OnlyACheckThatSaysNoStopsThePaste) {
  struct Case {
    const char* name;
    bool trusted;
    bool undetermined;
    bool keysWork;
    bool pasted;
  };
  const Case cases[] = {
      {"trusted", true, false, true, true},
      {"could not be checked", false, true, true, true},
      {"could not be checked, keys not sent", false, true, false, false},
      {"not trusted", false, false, true, false},
  };
  const std::string goingOn = "Accessibility check undetermined — pasting anyway";
  const std::string aborted = "No accessibility permission — paste aborted";
  const std::string keysFailed = "Failed to send the paste keys";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto field = focus("Hello", 5);
    clipboard_.formats = kRichClipboard;
    permissions_.trusted = c.trusted;
    permissions_.undetermined = c.undetermined;
    keys_.works = c.keysWork;
    const int sentBefore = keys_.sent;
    const std::size_t publishedBefore = published_.size();
    const std::size_t goingOnBefore = log_.entries(goingOn).size();
    const std::size_t abortedBefore = log_.entries(aborted).size();
    const std::size_t keysFailedBefore = log_.entries(keysFailed).size();
    done_ = 0;
    deliver(result("world"));
    EXPECT_EQ(done_, 1);
    EXPECT_EQ(keys_.sent - sentBefore, c.undetermined || c.trusted ? 1 : 0);
    EXPECT_EQ(field->text(0, 100), c.pasted ? "Hello world" : "Hello");
    if (c.pasted) {
      EXPECT_EQ(clipboard_.formats, kRichClipboard);
      EXPECT_EQ(published_.size() - publishedBefore, 1u);
    } else {
      EXPECT_EQ(clipboard_.formats, (ClipboardContents{{FakeClipboard::kPlainText, "world"}}));
      ASSERT_EQ(published_.size() - publishedBefore, 2u);
      EXPECT_EQ(published_.back().lastError, std::string(ResultDelivery::kPasteFailedMessage));
    }
    const auto notes = log_.entries(goingOn);
    ASSERT_EQ(notes.size() - goingOnBefore, c.undetermined ? 1u : 0u);
    if (c.undetermined) {
      EXPECT_EQ(notes.back()["lvl"], "info");
      EXPECT_EQ(notes.back()["cmp"], "keystroke");
      EXPECT_EQ(notes.back()["reason"], "the X server did not answer");
    }
    const bool refused = !c.trusted && !c.undetermined;
    EXPECT_EQ(log_.entries(aborted).size() - abortedBefore, refused ? 1u : 0u);
    EXPECT_EQ(log_.entries(keysFailed).size() - keysFailedBefore, !refused && !c.keysWork ? 1u : 0u);
  }
}

TEST_F(ResultDeliveryTest, KeysThatCannotBeSentRestoreTheClipboardThenLeaveTheText) {
  focus("Hello", 5);
  clipboard_.formats = kRichClipboard;
  const ClipboardContents selection = {{FakeClipboard::kPlainText, "the user's selection"}};
  primary_.formats = selection;
  keys_.frontShortcut = PasteShortcut::shiftInsert;
  keys_.works = false;
  ClipboardContents restored;
  const int writesBefore = clipboard_.writes;
  delivery_->applyResult(result("world"), [&] { ++done_; });
  EXPECT_EQ(done_, 1);  // at once, no wait
  EXPECT_EQ(clipboard_.writes - writesBefore, 3);  // our text, the restore, the fallback text
  EXPECT_EQ(clipboard_.formats, (ClipboardContents{{FakeClipboard::kPlainText, "world"}}));
  EXPECT_EQ(primary_.formats, selection);  // back at once, and the text goes on the clipboard only
  EXPECT_EQ(published_.back().lastError, std::string(ResultDelivery::kPasteFailedMessage));
  const auto keysFailed = only("Failed to send the paste keys");
  EXPECT_EQ(keysFailed["lvl"], "error");
  EXPECT_EQ(keysFailed["keys"], "Shift+Insert");
  EXPECT_TRUE(learners_.empty());
}

TEST_F(ResultDeliveryTest, AFailedRestoreIsLogged) {
  focus("a", 1);
  clipboard_.formats = kRichClipboard;
  clipboard_.failWrites = true;
  deliver(result("b"));
  EXPECT_EQ(only("Clipboard restore failed — user clipboard may be empty")["lvl"], "warn");
}

TEST_F(ResultDeliveryTest, WithoutAFieldOrCaretTheTextGetsATrailingSpaceAndNoLearner) {
  struct Case {
    bool field;
    std::optional<std::int64_t> caret;
    bool password;
    bool readable;
    const char* output;
    const char* spaced;
    const char* skipped;  // nullptr: a learner starts
  };
  const Case cases[] = {
      {false, std::nullopt, false, true, "hello", "hello ", "focusedElement=false, cursorOffset=false"},
      {true, std::nullopt, false, true, "hello", "hello ", "focusedElement=true, cursorOffset=false"},
      {true, 4, true, true, "hello", "hello ", "focusedElement=true, cursorOffset=false"},
      {true, std::nullopt, false, true, "\u4F60\u597D", "\u4F60\u597D", "focusedElement=true, cursorOffset=false"},
      // The character before the caret cannot be read: unknown, but the learner starts.
      {true, 4, false, false, "hello", "hello ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spaced);
    std::shared_ptr<FakeTextField> field;
    if (c.field) {
      field = focus("text", c.caret);
      field->password = c.password;
      field->readable = c.readable;
    } else {
      accessibility_.focused = nullptr;
      keys_.onPaste = nullptr;
    }
    ClipboardContents pasted;
    keys_.onPaste = [&] { pasted = clipboard_.formats; };
    learners_.clear();
    deliver(result(c.output));
    ASSERT_FALSE(pasted.empty());
    EXPECT_EQ(pasted.front().second, c.spaced);
    const auto entries = log_.entries(std::string("Correction learning skipped: ") + (c.skipped ? c.skipped : ""));
    if (c.skipped) {
      EXPECT_FALSE(entries.empty());
      EXPECT_TRUE(learners_.empty());
    } else {
      EXPECT_EQ(learners_.size(), 1u);
    }
    if (c.password) {
      // Nothing of a password field is read: neither its caret nor its text.
      EXPECT_EQ(field->caretReads, 0);
      EXPECT_TRUE(field->textReads.empty());
    }
  }
}

TEST_F(ResultDeliveryTest, TheCharacterBeforeTheCursor) {
  struct Case {
    const char* text;
    std::int64_t caret;
    LeftContext left;
  };
  const Case cases[] = {
      {"", 0, LeftContext::startOfField()},
      {"abc", 0, LeftContext::startOfField()},
      {"abc", -3, LeftContext::startOfField()},
      {"ab c", 3, LeftContext::characterBefore(" ")},
      {"ab", 2, LeftContext::characterBefore("b")},
      {"\u4E2D\u6587", 1, LeftContext::characterBefore("\u4E2D")},
      // Offsets count scalars; an emoji with its modifier is one character.
      {"ok \U0001F44D\U0001F3FD", 5, LeftContext::characterBefore("\U0001F44D\U0001F3FD")},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 5,
       LeftContext::characterBefore("\U0001F468\u200D\U0001F469\u200D\U0001F467")},
      {"e\u0301", 2, LeftContext::characterBefore("e\u0301")},
      {"abc", 10, LeftContext::characterBefore("c")},  // the field clips the range
  };
  for (const Case& c : cases) {
    FakeTextField field(c.text, c.caret);
    EXPECT_EQ(ResultDelivery::getCharBeforeCursor(field, c.caret), c.left) << c.text << " @" << c.caret;
    if (c.caret <= 0) {
      EXPECT_TRUE(field.textReads.empty());
    }
  }
  FakeTextField unreadable("abc", 2);
  unreadable.readable = false;
  EXPECT_EQ(ResultDelivery::getCharBeforeCursor(unreadable, 2), LeftContext::unknown());
}

}  // namespace
}  // namespace murmurel
