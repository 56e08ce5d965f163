// Delivery into a real application on a private desktop (scripts/with-desktop): a Qt
// text field in another process, read through the accessibility bus, pasted into with
// XTest, and the CLIPBOARD selection checked with xclip.


#include <QCoreApplication>
#include <QGuiApplication>

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/main_executor.h"
#include "diagnostics/test_support/test_log.h"
#include "platform/linux/atspi_text_field_accessibility.h"
#include "platform/linux/x11_frontmost_application_source.h"
#include "platform/linux/test_support/x11_test_display.h"
#include "platform/linux/x11_paste_keystroke.h"
#include "platform/linux/x11_synthetic_keyboard.h"
#include "session/config_manager.h"
#include "session/correction_learner.h"
#include "session/keystroke_simulator.h"
#include "session/permission_checker.h"
#include "session/result_delivery.h"
#include "session/test_support/app_state_fakes.h"
#include "session/test_support/trusted_permissions.h"
#include "testing/executables.h"
#include "testing/temp_home.h"
#include "ui/shell/qt_clipboard.h"
#include "ui/test_support/desktop_child.h"
#include "ui/test_support/qt_test_application.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;
using Child = testing::DesktopChild;

// Lets Qt serve our clipboard to the other clients while the test waits.
void pumpEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); }

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pumpEvents();
  }
  return true;
}

// Waits for a child, serving Qt's events meanwhile; its exit status, or nullopt.
std::optional<int> waitFor(testing::DesktopChild& child) {
  if (!eventually([&] { return child.exited(); })) return std::nullopt;
  return child.status();
}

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
  static void SetUpTestSuite() {
    if (std::getenv("DISPLAY") != nullptr) testing::ensureQtApplication();
  }

  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("AT_SPI_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "needs the private desktop of scripts/with-desktop (DISPLAY, AT_SPI_BUS_ADDRESS)";
    }
    xclip_ = testing::executableOnPath("xclip");
    if (!xclip_) GTEST_SKIP() << "xclip is not installed (scripts/bootstrap installs it)";
    frontmost_ = std::make_unique<X11FrontmostApplicationSource>(
        X11FrontmostApplicationSource::Options{{}, std::chrono::milliseconds(1000), &log_.logger()});
    accessibility_ = std::make_unique<AtspiTextFieldAccessibility>(frontmost_.get());
    ASSERT_TRUE(accessibility_->available());
    keyboard_ = std::make_unique<X11SyntheticKeyboard>();
    paste_ = std::make_unique<X11PasteKeystroke>(*keyboard_);
    keystrokes_ = std::make_unique<KeystrokeSimulator>(
        KeystrokeSimulator::Collaborators{&clipboard_, paste_.get(), &trusted_, &scheduler_, &main_, &log_.logger()});
    store_ = std::make_unique<ConfigManager>(ConfigManager::Options{folder_.path(), nullptr, &log_.logger()});
    learning_ = std::make_unique<CorrectionLearning>(
        CorrectionLearning::Options{accessibility_.get(), store_.get(), &log_.logger(), &learnerClock_, nullptr});
    ResultDelivery::Collaborators c;
    c.keystrokes = keystrokes_.get();
    c.accessibility = accessibility_.get();
    c.clipboard = &clipboard_;
    c.logger = &log_.logger();
    c.publish = [this](const PublishedResult& published) { published_ = published; };
    c.addHistoryEntry = [](const ProcessingResult&) {};
    c.startCorrectionLearning = [this](std::string text, std::shared_ptr<AccessibleTextField> field,
                                       std::int64_t offset) { learning_->start(std::move(text), field, offset); };
    delivery_ = std::make_unique<ResultDelivery>(std::move(c));
    // Nothing of an earlier test's clipboard.
    clipboard_.setContents({});
  }

  void TearDown() override {
    learning_.reset();
    delivery_.reset();
  }

  // The text field application, focused and ready.
  std::unique_ptr<Child> startField(std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), MURMUREL_TEXT_FIELD_APP);
    auto app = std::make_unique<Child>(arguments);
    EXPECT_TRUE(app->started());
    EXPECT_TRUE(eventually([&] { return app->said("ready"); })) << app->output();
    // The accessibility bus learns of the focus on its own time.
    if (std::find(arguments.begin(), arguments.end(), "--clipboard") == arguments.end()) {
      EXPECT_TRUE(eventually([&] {
        const auto field = accessibility_->focusedTextField();
        return field && field->processId() == app->pid();
      }));
    }
    return app;
  }

  // The field's text as the application reports it, after its last change.
  static bool fieldSays(Child& app, const std::string& text) {
    return eventually([&] { return app.lastText() == text; });
  }

  // What xclip reads from the clipboard for a format; nullopt when it is not offered.
  std::optional<std::string> xclipRead(const std::string& target) {
    Child reader({*xclip_, "-o", "-selection", "clipboard", "-t", target});
    const auto status = waitFor(reader);
    if (status != 0) return std::nullopt;
    return reader.output();
  }

  // Delivers, waits for the field to show `fieldText` while our text is still on the
  // clipboard, then lets the restore delay pass.
  void deliver(const std::string& text, Child* app, const std::string& fieldText,
               std::function<void()> duringWait = nullptr) {
    bool done = false;
    delivery_->applyResult({text, text, "en", true, false}, [&] { done = true; });
    if (app != nullptr) {
      EXPECT_TRUE(fieldSays(*app, fieldText)) << app->output();
    }
    if (duringWait) duringWait();
    scheduler_.advance(KeystrokeSimulator::kRestoreDelay);
    main_.runPending();
    EXPECT_TRUE(done);
  }

  std::optional<std::string> xclip_;
  testing::TempDir folder_;
  testing::TestLog log_;
  ManualClock clock_;
  ManualClock learnerClock_;
  testing::ManualSessionScheduler scheduler_{clock_};
  ManualMainExecutor main_;
  QtClipboard clipboard_;
  testing::TrustedPermissions trusted_;
  std::unique_ptr<X11FrontmostApplicationSource> frontmost_;
  std::unique_ptr<AtspiTextFieldAccessibility> accessibility_;
  std::unique_ptr<X11SyntheticKeyboard> keyboard_;
  std::unique_ptr<X11PasteKeystroke> paste_;
  std::unique_ptr<KeystrokeSimulator> keystrokes_;
  std::unique_ptr<ConfigManager> store_;
  std::unique_ptr<CorrectionLearning> learning_;
  std::unique_ptr<ResultDelivery> delivery_;
  std::optional<PublishedResult> published_;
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
    auto app = startField({"--text", c.text});
    const auto field = accessibility_->focusedTextField();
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
  Child owner({MURMUREL_TEXT_FIELD_APP, "--clipboard", "text/html=" + hex(html), "--clipboard",
               "application/x-murmurel-test=" + hex(binary)});
  ASSERT_TRUE(eventually([&] { return owner.said("owner"); }));
  auto app = startField({"--text", "Hello"});
  deliver("world", app.get(), "Hello world");

  EXPECT_EQ(xclipRead("text/html"), html);
  EXPECT_EQ(xclipRead("application/x-murmurel-test"), binary);
  // Our markers went with the text.
  const std::string targets = xclipRead("TARGETS").value_or("");
  EXPECT_NE(targets.find("application/x-murmurel-test\n"), std::string::npos) << targets;
  EXPECT_EQ(targets.find("org.nspasteboard.AutoGeneratedType"), std::string::npos) << targets;
  EXPECT_EQ(targets.find("x-kde-passwordManagerHint"), std::string::npos) << targets;
  EXPECT_EQ(log_.entries("Clipboard restored after paste").size(), 1u);
}

TEST_F(DeliverySystemTest, AClipboardTheUserChangedDuringTheWaitIsKept) {
  auto app = startField({"--text", "a"});
  std::unique_ptr<Child> userCopy;
  deliver("b", app.get(), "a b", [&] {
    // The user copies something else: xclip takes the clipboard and keeps serving it.
    userCopy = std::make_unique<Child>(std::vector<std::string>{*xclip_, "-quiet", "-i", "-selection", "clipboard"},
                                       "the user's copy", false);
    EXPECT_TRUE(eventually([&] { return xclipRead("UTF8_STRING") == "the user's copy"; }));
  });
  EXPECT_EQ(xclipRead("UTF8_STRING"), "the user's copy");
  EXPECT_EQ(log_.entries("Clipboard modified by user — preserving their content").size(), 1u);
}

TEST_F(DeliverySystemTest, AnEmptyClipboardStaysEmpty) {
  auto app = startField();
  EXPECT_EQ(xclipRead("UTF8_STRING"), std::nullopt);
  deliver("hello", app.get(), "hello");
  EXPECT_EQ(xclipRead("UTF8_STRING"), std::nullopt);
  EXPECT_EQ(xclipRead("TARGETS"), std::nullopt);
}

TEST_F(DeliverySystemTest, LearnsTheUsersCorrectionAfterTheQuietPeriod) {
  auto app = startField({"--text", "we fly to "});
  deliver("paris", app.get(), "we fly to paris");
  ASSERT_TRUE(eventually([&] { return learning_->activeCount() == 1 && learning_->pendingTimerCount() == 1; }));

  // The user fixes the word by hand.
  testing::XTestTypist typist(std::getenv("DISPLAY"));
  for (int n = 0; n < 5; ++n) typist.tap(XK_BackSpace);
  typist.press(XK_Shift_L);
  typist.tap(XK_p);
  typist.release(XK_Shift_L);
  for (unsigned long key : {XK_a, XK_r, XK_i, XK_s}) typist.tap(key);
  typist.sync();
  ASSERT_TRUE(fieldSays(*app, "we fly to Paris"));
  // Every change has reached the learner once its text reads back through the same bus.
  ASSERT_TRUE(eventually([&] {
    const auto field = accessibility_->focusedTextField();
    learning_->drain();
    return field && field->text(0, 100) == "we fly to Paris" && learning_->pendingTimerCount() == 2;
  }));
  learnerClock_.advance(CorrectionLearner::kDebounce);
  ASSERT_TRUE(eventually([&] { return learning_->activeCount() == 0; }));
  std::vector<std::string> learned;
  for (const auto& c : store_->getLearnedCorrections()) {
    learned.push_back(c.incorrectForm + " -> " + c.correctForm + " " + std::string(toString(c.type)));
  }
  EXPECT_EQ(learned, std::vector<std::string>{"paris -> Paris properNoun"});
}

TEST_F(DeliverySystemTest, TheLearnerStopsAfterItsTimeOut) {
  auto app = startField({"--text", "x "});
  deliver("quiet", app.get(), "x quiet");
  ASSERT_TRUE(eventually([&] { return learning_->activeCount() == 1 && learning_->pendingTimerCount() == 1; }));
  learnerClock_.advance(CorrectionLearner::kObservationTimeout);
  ASSERT_TRUE(eventually([&] { return learning_->activeCount() == 0; }));
  EXPECT_TRUE(store_->getLearnedCorrections().empty());
  EXPECT_EQ(log_.entries("Correction observer torn down").size(), 1u);
}

TEST_F(DeliverySystemTest, AnApplicationThatQuitsWhileWatchedEndsTheLearnerCleanly) {
  auto app = startField({"--text", "bye "});
  deliver("now", app.get(), "bye now");
  ASSERT_TRUE(eventually([&] { return learning_->activeCount() == 1 && learning_->pendingTimerCount() == 1; }));
  testing::XTestTypist typist(std::getenv("DISPLAY"));
  typist.tap(XK_x);
  typist.sync();
  ASSERT_TRUE(fieldSays(*app, "bye nowx"));
  ASSERT_TRUE(eventually([&] {
    learning_->drain();
    return learning_->pendingTimerCount() == 2;
  }));
  app.reset();  // stopped and waited for
  learnerClock_.advance(CorrectionLearner::kDebounce);
  ASSERT_TRUE(eventually([&] { return learning_->activeCount() == 0; }));
  EXPECT_TRUE(store_->getLearnedCorrections().empty());
  EXPECT_EQ(log_.entries("Failed to read AX value (0), tearing down").size(), 1u);
}

TEST_F(DeliverySystemTest, APasswordFieldIsPastedIntoButNeverRead) {
  auto app = startField({"--password", "--text", "secret"});
  const auto field = accessibility_->focusedTextField();
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(field->isPassword());
  EXPECT_EQ(field->caretOffset(), std::nullopt);
  EXPECT_EQ(field->text(0, 100), std::nullopt);
  deliver("more", app.get(), "secretmore ");
  EXPECT_EQ(learning_->activeCount(), 0u);
  const auto spacing = log_.entries("Spacing decision");
  ASSERT_EQ(spacing.size(), 1u);
  EXPECT_EQ(spacing[0]["leftContext"], "unknown");
  EXPECT_EQ(log_.entries("Correction learning skipped: focusedElement=true, cursorOffset=false").size(), 1u);
}

TEST_F(DeliverySystemTest, WithoutAFocusedFieldThePasteStillRestoresTheClipboard) {
  const std::string copied = "kept";
  ASSERT_TRUE(clipboard_.setContents({{"text/plain", copied}}));
  EXPECT_EQ(accessibility_->focusedTextField(), nullptr);
  deliver("lost", nullptr, "");
  EXPECT_EQ(xclipRead("UTF8_STRING"), copied);
  EXPECT_EQ(log_.entries("Correction learning skipped: focusedElement=false, cursorOffset=false").size(), 1u);
}

}  // namespace
}  // namespace murmurel
