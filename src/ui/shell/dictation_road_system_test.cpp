// One dictation along the whole road on the private desktop of scripts/with-desktop:
// the hotkey held and let go through XTest, speech fed into a PulseAudio pipe source,
// the worker process with its deterministic engines, and the text pasted into a Qt
// text field of another process, with the user's clipboard back afterwards and the
// history entry written.

#include <QCoreApplication>
#include <QGuiApplication>

#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/main_executor.h"
#include "platform/linux/atspi_text_field_accessibility.h"
#include "platform/linux/test_support/dictation_road_rig.h"
#include "platform/linux/test_support/pulse_test_server.h"
#include "platform/linux/test_support/x11_test_display.h"
#include "platform/linux/x11_frontmost_application_source.h"
#include "platform/linux/x11_paste_keystroke.h"
#include "platform/linux/x11_synthetic_keyboard.h"
#include "session/app_state.h"
#include "session/app_state_adapters.h"
#include "session/history_manager.h"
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
using testing::DesktopChild;

constexpr auto kPatience = 30s;  // only ever reached when the test fails

// The application's main thread, played by the test thread: posted work runs here,
// between Qt's events (which serve our clipboard to the other clients).
class QtMainExecutor final : public MainExecutor {
 public:
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  bool runUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
          next = std::move(queue_.front());
          queue_.pop_front();
        }
      }
      if (next) {
        next();
        continue;
      }
      if (done()) return true;
      if (std::chrono::steady_clock::now() > limit) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

class DictationRoadSystemTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("DISPLAY") != nullptr) testing::ensureQtApplication();
  }

  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("AT_SPI_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "needs the private desktop of scripts/with-desktop (DISPLAY, AT_SPI_BUS_ADDRESS)";
    }
    if (auto reason = testing::DictationRoadRig::unavailableReason()) GTEST_SKIP() << *reason;
    xclip_ = testing::executableOnPath("xclip");
    if (!xclip_) GTEST_SKIP() << "xclip is not installed (scripts/bootstrap installs it)";
    const std::string display = std::getenv("DISPLAY");
    rig_ = std::make_unique<testing::DictationRoadRig>(display, main_);
    Logger& logger = rig_->log().logger();

    // The delivery as the application puts it together.
    frontmost_ = std::make_unique<X11FrontmostApplicationSource>(
        X11FrontmostApplicationSource::Options{{}, std::chrono::milliseconds(1000), &logger});
    accessibility_ = std::make_unique<AtspiTextFieldAccessibility>(frontmost_.get());
    keyboard_ = std::make_unique<X11SyntheticKeyboard>(display);
    paste_ = std::make_unique<X11PasteKeystroke>(*keyboard_);
    keystrokes_ = std::make_unique<KeystrokeSimulator>(
        KeystrokeSimulator::Collaborators{&clipboard_, paste_.get(), &trusted_, &restoreScheduler_, &main_, &logger});
    history_ = std::make_unique<HistoryManager>(HistoryManager::Options{support_.path(), nullptr, &logger});
    ResultDelivery::Collaborators d;
    d.keystrokes = keystrokes_.get();
    d.accessibility = accessibility_.get();
    d.clipboard = &clipboard_;
    d.logger = &logger;
    d.addHistoryEntry = [this](const ProcessingResult& result) {
      rig_->scheduler().runInBackground([history = history_.get(), result](std::stop_token) {
        history->addEntry(result.text, result.rawText, result.language, result.llmPolished);
      });
    };
    delivery_ = std::make_unique<ResultDelivery>(std::move(d));

    ASSERT_TRUE(rig_->start([this](const ProcessingResult& result, std::function<void()> done) {
      delivery_->applyResult(result, std::move(done));
    }));
  }

  // The session goes before the delivery it hands its results to.
  void TearDown() override {
    if (rig_) rig_->stop();
  }

  std::optional<std::string> xclip_;
  QtMainExecutor main_;
  std::unique_ptr<testing::DictationRoadRig> rig_;
  // The clipboard's restore delay, on a clock the test moves.
  ManualClock restoreClock_;
  testing::ManualSessionScheduler restoreScheduler_{restoreClock_};
  testing::TempDir support_;
  QtClipboard clipboard_;
  testing::TrustedPermissions trusted_;
  std::unique_ptr<X11FrontmostApplicationSource> frontmost_;
  std::unique_ptr<AtspiTextFieldAccessibility> accessibility_;
  std::unique_ptr<X11SyntheticKeyboard> keyboard_;
  std::unique_ptr<X11PasteKeystroke> paste_;
  std::unique_ptr<KeystrokeSimulator> keystrokes_;
  std::unique_ptr<HistoryManager> history_;
  std::unique_ptr<ResultDelivery> delivery_;
};

TEST_F(DictationRoadSystemTest, SpeechHeldOnTheHotkeyEndsUpInTheFocusedFieldWithTheClipboardBack) {
  ASSERT_TRUE(rig_->app().isServiceReady());
  ASSERT_TRUE(clipboard_.setContents({{"text/plain", "the user's clipboard"}}));
  DesktopChild field({MURMUREL_TEXT_FIELD_APP, "--text", "Notes:"});
  ASSERT_TRUE(main_.runUntil([&] { return field.said("ready"); })) << field.output();
  ASSERT_TRUE(main_.runUntil([&] {
    const auto focused = accessibility_->focusedTextField();
    return focused && focused->processId() == field.pid();
  }));

  rig_->typist().press(XK_Super_L);
  rig_->typist().sync();
  ASSERT_TRUE(main_.runUntil([&] { return rig_->app().state() == DictationState::recording(); })) << rig_->logText();
  testing::PulseTestServer::feed(rig_->source(), rig_->speech());
  const auto fed = static_cast<std::int64_t>(rig_->speech().size());
  ASSERT_TRUE(main_.runUntil([&] { return rig_->capture().recordedSampleCount() >= fed; }));
  rig_->typist().release(XK_Super_L);
  rig_->typist().sync();

  // The deterministic engines describe what they heard; polish capitalises it and ends
  // it with a full stop.
  const std::string heard = "eard " + std::to_string(rig_->speech().size()) + " samples";
  ASSERT_TRUE(main_.runUntil([&] { return field.lastText().value_or("").starts_with("Notes: H" + heard); }))
      << field.output() << rig_->logText();
  restoreScheduler_.advance(KeystrokeSimulator::kRestoreDelay);
  ASSERT_TRUE(main_.runUntil([&] { return rig_->app().state() == DictationState::idle(); })) << rig_->logText();

  EXPECT_EQ(clipboard_.plainText(), "the user's clipboard");
  DesktopChild reader({*xclip_, "-o", "-selection", "clipboard"});
  ASSERT_TRUE(main_.runUntil([&] { return reader.exited(); }));
  EXPECT_EQ(reader.output(), "the user's clipboard");
  ASSERT_TRUE(main_.runUntil([&] { return !history_->getEntries().empty(); }));
  EXPECT_TRUE(history_->getEntries()[0].text.starts_with("H" + heard));
  // What was pasted is what the history holds, with the space the field needed in front.
  EXPECT_EQ(field.lastText(), "Notes: " + history_->getEntries()[0].text);
  EXPECT_TRUE(std::filesystem::exists(history_->historyURL()));
  EXPECT_TRUE(rig_->lifecycle().waitUntilAllLeasesReleased());
}

}  // namespace
}  // namespace murmurel
