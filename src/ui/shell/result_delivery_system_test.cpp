// Delivery into a real application on a private desktop (scripts/with-desktop): a Qt
// text field in another process, read through the accessibility bus, pasted into with
// XTest, and the CLIPBOARD selection checked with xclip.

#include <X11/keysym.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/test_support/test_log.h"
#include "platform/linux/atspi_text_field_accessibility.h"
#include "platform/linux/test_support/x11_test_display.h"
#include "session/config_manager.h"
#include "session/correction_learner.h"
#include "session/insertion_context.h"
#include "session/result_delivery.h"
#include "ui/shell/qt_clipboard.h"
#include "ui/test_support/desktop_delivery_rig.h"

namespace murmurel {
namespace {

using Child = testing::DesktopChild;

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class DeliverySystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testing::DesktopDeliveryRig::unavailableReason()) GTEST_SKIP() << *reason;
    rig_ = std::make_unique<testing::DesktopDeliveryRig>(
        testing::DesktopDeliveryRig::Options{&log_.logger(), &main_});
    ASSERT_TRUE(accessibility().available());
  }

  void TearDown() override {
    if (rig_) rig_->stop();
  }

  AtspiTextFieldAccessibility& accessibility() { return rig_->accessibility(); }
  CorrectionLearning& learning() { return rig_->learning(); }

  // Delivers, waits for the field to show `fieldText` while our text is still on the
  // clipboard, then lets the restore delay pass.
  void deliver(const std::string& text, Child* app, const std::string& fieldText,
               std::function<void()> duringWait = nullptr) {
    bool done = false;
    rig_->delivery().applyResult({text, text, "en", true, false}, [&] { done = true; });
    if (app != nullptr) {
      EXPECT_TRUE(rig_->fieldSays(*app, fieldText)) << app->output();
    }
    if (duringWait) duringWait();
    // Not done while the user's clipboard is still to come back.
    EXPECT_FALSE(done);
    rig_->letRestoreDelayPass();
    EXPECT_TRUE(rig_->runUntil([&] { return done; }));
  }

  // The focused field once one learner observes it and the application knows: the
  // application sends its field's changes only to the listeners it knows of. The registry
  // announced the learner's to it before the learner's registration returned, and a call
  // into the application is answered after that word, so every key typed from here on
  // makes a change the learner is sent. The field must read `text`; nullptr otherwise.
  std::shared_ptr<AccessibleTextField> fieldOnceTheLearnerListens(const std::string& text) {
    if (!rig_->runUntil([&] { return learning().activeCount() == 1 && learning().pendingTimerCount() == 1; })) {
      ADD_FAILURE() << "no learner observes the field alone: " << learnerState();
      return nullptr;
    }
    auto field = accessibility().focusedTextField();
    const std::optional<std::string> read = field ? field->text(0, 100) : std::nullopt;
    if (read != text) {
      ADD_FAILURE() << "the focused field reads " << read.value_or("(nothing)") << ", not " << text;
      return nullptr;
    }
    return field;
  }

  // The learners as a failure shows them: the changes each has handled, its quiet
  // period, and the clock that ends it.
  std::string learnerState() {
    const auto seconds = [](Clock::Instant instant) { return std::chrono::duration<double>(instant).count(); };
    std::ostringstream text;
    const auto seen = learning().observations();
    if (seen.empty()) text << "no learner observes";
    for (const auto& learner : seen) {
      text << "a learner has handled " << learner.changes << " change(s), ";
      if (learner.quietSince) {
        text << "its quiet period began at " << seconds(*learner.quietSince) << " s and ends at "
             << seconds(*learner.quietSince + CorrectionLearner::kDebounce) << " s; ";
      } else {
        text << "no quiet period yet; ";
      }
    }
    text << "the learners' clock reads " << seconds(rig_->learnerClock().now()) << " s, "
         << learning().pendingTimerCount() << " timer(s) pending";
    return text.str();
  }

  testing::TestLog log_;
  testing::QtMainExecutor main_;
  std::unique_ptr<testing::DesktopDeliveryRig> rig_;
};

TEST_F(DeliverySystemTest, ReadsTheCharacterBeforeTheCaretAndSpacesByIt) {
  struct Case {
    const char* text;
    LeftContext left;
    const char* spaced;  // of "next"
  };
  const Case cases[] = {
      {"", LeftContext::startOfField(), "next"},
      {"one ", LeftContext::characterBefore(" "), "next"},
      {"one", LeftContext::characterBefore("e"), " next"},
      {"\u4E2D\u6587", LeftContext::characterBefore("\u6587"), "next"},
      {"ok \U0001F44D", LeftContext::characterBefore("\U0001F44D"), " next"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto app = rig_->startTextField({"--text", c.text});
    const auto field = accessibility().focusedTextField();
    ASSERT_NE(field, nullptr);
    EXPECT_FALSE(field->isPassword());
    const auto caret = field->caretOffset();
    ASSERT_TRUE(caret.has_value());
    EXPECT_EQ(ResultDelivery::getCharBeforeCursor(*field, *caret), c.left);
    EXPECT_EQ(InsertionContext::spacedText(c.left, "next"), c.spaced);
  }
}

TEST_F(DeliverySystemTest, PastesIntoTheFieldAndRestoresEveryFormatByteForByte) {
  const std::string html = "<b>kept</b>";
  const std::string binary("\x00\xff\x01\x80 binary", 11);
  const auto owner = rig_->startTextField(
      {"--clipboard", "text/html=" + hex(html), "--clipboard", "application/x-murmurel-test=" + hex(binary)});
  ASSERT_TRUE(owner->said("owner"));
  auto app = rig_->startTextField({"--text", "Hello"});
  deliver("world", app.get(), "Hello world");

  EXPECT_EQ(rig_->xclipRead("text/html"), html);
  EXPECT_EQ(rig_->xclipRead("application/x-murmurel-test"), binary);
  // Our markers went with the text.
  const std::string targets = rig_->xclipRead("TARGETS").value_or("");
  EXPECT_NE(targets.find("application/x-murmurel-test\n"), std::string::npos) << targets;
  EXPECT_EQ(targets.find("org.nspasteboard.AutoGeneratedType"), std::string::npos) << targets;
  EXPECT_EQ(targets.find("x-kde-passwordManagerHint"), std::string::npos) << targets;
  EXPECT_EQ(log_.entries("Clipboard restored after paste").size(), 1u);
}

TEST_F(DeliverySystemTest, AClipboardTheUserChangedDuringTheWaitIsKept) {
  auto app = rig_->startTextField({"--text", "a"});
  std::unique_ptr<Child> userCopy;
  deliver("b", app.get(), "a b", [&] {
    // The user copies something else: xclip takes the clipboard and keeps serving it.
    userCopy = rig_->xclipCopy("the user's copy");
    EXPECT_TRUE(rig_->runUntil([&] { return rig_->xclipRead("UTF8_STRING") == "the user's copy"; }));
  });
  EXPECT_EQ(rig_->xclipRead("UTF8_STRING"), "the user's copy");
  EXPECT_EQ(log_.entries("Clipboard modified by user — preserving their content").size(), 1u);
}

// The rig's teardown, as the application's quit, in the middle of a paste: the user's
// clipboard comes back at once, since the Qt application hands it to the desktop's
// clipboard manager as it ends, and nothing of the paste ends or runs afterwards.
TEST_F(DeliverySystemTest, StoppedWhileAPasteWaitsTheUsersClipboardIsBackAndNothingEnds) {
  ASSERT_TRUE(rig_->clipboard().setContents({{"text/plain", "the user's copy"}}));
  auto app = rig_->startTextField({"--text", "a"});
  bool done = false;
  rig_->delivery().applyResult({"b", "b", "en", true, false}, [&] { done = true; });
  ASSERT_TRUE(rig_->fieldSays(*app, "a b")) << app->output();
  rig_->stop();
  EXPECT_EQ(rig_->xclipRead("UTF8_STRING"), "the user's copy");
  EXPECT_EQ(log_.entries("Quit during a paste — restoring the clipboard now").size(), 1u);
  EXPECT_EQ(log_.entries("Clipboard restored after paste").size(), 1u);
  rig_->stop();  // once is enough; again does nothing
  rig_->letRestoreDelayPass();
  EXPECT_TRUE(rig_->runUntil([] { return true; }));  // what the restore's timer posted
  EXPECT_FALSE(done);
  EXPECT_EQ(rig_->xclipRead("UTF8_STRING"), "the user's copy");
  EXPECT_EQ(log_.entries("Clipboard restored after paste").size(), 1u);
  EXPECT_TRUE(log_.entries("Clipboard modified by user — preserving their content").empty());
  EXPECT_TRUE(log_.entries("Transcription complete").empty());
}

TEST_F(DeliverySystemTest, AnEmptyClipboardStaysEmpty) {
  auto app = rig_->startTextField();
  EXPECT_EQ(rig_->xclipRead("UTF8_STRING"), std::nullopt);
  deliver("hello", app.get(), "hello");
  EXPECT_EQ(rig_->xclipRead("UTF8_STRING"), std::nullopt);
  EXPECT_EQ(rig_->xclipRead("TARGETS"), std::nullopt);
}

TEST_F(DeliverySystemTest, LearnsTheUsersCorrectionAfterTheQuietPeriod) {
  auto app = rig_->startTextField({"--text", "we fly to "});
  deliver("paris", app.get(), "we fly to paris");
  const auto field = fieldOnceTheLearnerListens("we fly to paris");
  ASSERT_NE(field, nullptr);
  const std::size_t changesBefore = app->textChanges();

  // The user fixes the word by hand.
  testing::XTestTypist& typist = rig_->typist();
  for (int n = 0; n < 5; ++n) typist.tap(XK_BackSpace);
  typist.press(XK_Shift_L);
  typist.tap(XK_p);
  typist.release(XK_Shift_L);
  for (unsigned long key : {XK_a, XK_r, XK_i, XK_s}) typist.tap(key);
  typist.sync();
  ASSERT_TRUE(rig_->fieldSays(*app, "we fly to Paris"));
  EXPECT_EQ(field->text(0, 100), "we fly to Paris");
  // The last change may still be on its way to the learner when the field already reads
  // its result: its quiet period starts only once it has handled them all.
  const std::size_t keyChanges = app->textChanges() - changesBefore;
  ASSERT_EQ(keyChanges, 10u) << "five deletions and five letters: " << app->output();
  ASSERT_TRUE(rig_->runUntil([&] {
    const auto seen = learning().observations();
    return seen.size() == 1 && seen[0].changes == keyChanges;
  })) << "the keys made " << keyChanges << " change(s); " << learnerState();
  EXPECT_EQ(learning().pendingTimerCount(), 2u) << learnerState();
  rig_->learnerClock().advance(CorrectionLearner::kDebounce);
  ASSERT_TRUE(rig_->runUntil([&] { return learning().activeCount() == 0; })) << learnerState();
  std::vector<std::string> learned;
  for (const auto& c : rig_->store().getLearnedCorrections()) {
    learned.push_back(c.incorrectForm + " -> " + c.correctForm + " " + std::string(toString(c.type)));
  }
  EXPECT_EQ(learned, std::vector<std::string>{"paris -> Paris properNoun"});
}

TEST_F(DeliverySystemTest, TheLearnerStopsAfterItsTimeOut) {
  auto app = rig_->startTextField({"--text", "x "});
  deliver("quiet", app.get(), "x quiet");
  ASSERT_TRUE(rig_->runUntil([&] { return learning().activeCount() == 1 && learning().pendingTimerCount() == 1; }));
  rig_->learnerClock().advance(CorrectionLearner::kObservationTimeout);
  ASSERT_TRUE(rig_->runUntil([&] { return learning().activeCount() == 0; }));
  EXPECT_TRUE(rig_->store().getLearnedCorrections().empty());
  EXPECT_EQ(log_.entries("Correction observer torn down").size(), 1u);
}

TEST_F(DeliverySystemTest, AnApplicationThatQuitsWhileWatchedEndsTheLearnerCleanly) {
  auto app = rig_->startTextField({"--text", "bye "});
  deliver("now", app.get(), "bye now");
  ASSERT_NE(fieldOnceTheLearnerListens("bye now"), nullptr);
  testing::XTestTypist& typist = rig_->typist();
  typist.tap(XK_x);
  typist.sync();
  ASSERT_TRUE(rig_->fieldSays(*app, "bye nowx"));
  ASSERT_TRUE(rig_->runUntil([&] {
    learning().drain();
    return learning().pendingTimerCount() == 2;
  })) << learnerState();
  app.reset();  // stopped and waited for
  rig_->learnerClock().advance(CorrectionLearner::kDebounce);
  ASSERT_TRUE(rig_->runUntil([&] { return learning().activeCount() == 0; }));
  EXPECT_TRUE(rig_->store().getLearnedCorrections().empty());
  EXPECT_EQ(log_.entries("Failed to read AX value (0), tearing down").size(), 1u);
}

TEST_F(DeliverySystemTest, APasswordFieldIsPastedIntoButNeverRead) {
  auto app = rig_->startTextField({"--password", "--text", "secret"});
  const auto field = accessibility().focusedTextField();
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(field->isPassword());
  EXPECT_EQ(field->caretOffset(), std::nullopt);
  EXPECT_EQ(field->text(0, 100), std::nullopt);
  deliver("more", app.get(), "secretmore ");
  EXPECT_EQ(learning().activeCount(), 0u);
  const auto spacing = log_.entries("Spacing decision");
  ASSERT_EQ(spacing.size(), 1u);
  EXPECT_EQ(spacing[0]["leftContext"], "unknown");
  EXPECT_EQ(log_.entries("Correction learning skipped: focusedElement=true, cursorOffset=false").size(), 1u);
}

TEST_F(DeliverySystemTest, WithoutAFocusedFieldThePasteStillRestoresTheClipboard) {
  const std::string copied = "kept";
  ASSERT_TRUE(rig_->clipboard().setContents({{"text/plain", copied}}));
  EXPECT_EQ(accessibility().focusedTextField(), nullptr);
  deliver("lost", nullptr, "");
  EXPECT_EQ(rig_->xclipRead("UTF8_STRING"), copied);
  EXPECT_EQ(log_.entries("Correction learning skipped: focusedElement=false, cursorOffset=false").size(), 1u);
}

}  // namespace
}  // namespace murmurel
