// One dictation along the whole road on the private desktop of scripts/with-desktop:
// the hotkey held and let go through XTest, speech fed into a PulseAudio pipe source,
// the worker process with its deterministic engines, and the text pasted into a Qt
// text field of another process, with the user's clipboard back afterwards and the
// history entry written.

#include <signal.h>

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
#include "base/user_defaults.h"
#include "dictation/dictation_service.h"
#include "dictation/test_support/dictation_test_support.h"
#include "native_runtime/native_runtime_coordinator.h"
#include "native_runtime/native_worker_client.h"
#include "native_runtime/test_support/native_worker_client_test_support.h"
#include "platform/linux/atspi_text_field_accessibility.h"
#include "platform/linux/x11_frontmost_application_source.h"
#include "platform/linux/native_worker_process_transport.h"
#include "platform/linux/pulse_audio_input_system.h"
#include "platform/linux/test_support/pulse_test_server.h"
#include "platform/linux/test_support/x11_test_display.h"
#include "platform/linux/x11_hotkey_event_tap.h"
#include "platform/linux/x11_paste_keystroke.h"
#include "platform/linux/x11_synthetic_keyboard.h"
#include "session/app_state.h"
#include "session/app_state_adapters.h"
#include "session/audio_capture.h"
#include "session/history_manager.h"
#include "session/hotkey_manager.h"
#include "session/keystroke_simulator.h"
#include "session/permission_checker.h"
#include "session/result_delivery.h"
#include "session/test_support/app_state_fakes.h"
#include "testing/executables.h"
#include "testing/temp_home.h"
#include "testing/testdata.h"
#include "ui/shell/qt_clipboard.h"
#include "ui/test_support/desktop_child.h"
#include "ui/test_support/qt_test_application.h"
#include "worker/engines/vad_test_audio.h"
#include "worker/worker_test_support.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;
using testing::DesktopChild;

constexpr auto kPatience = 30s;  // only ever reached when the test fails

class NoHeartbeat final : public NativeRuntimeCrashDiagnosticsRecording {
 public:
  void updateNativeRuntime(NativeRuntimeState, std::string_view, std::optional<NativeASRRequestKind>,
                           std::int64_t) override {}
};

class Trusted final : public PermissionCheckerProtocol {
 public:
  MicrophoneAuthorization microphoneAuthorizationStatus() override { return {}; }
  AccessibilityTrust accessibilityTrust(bool) override { return {true, ""}; }
  bool canCreateEventTap() override { return true; }
};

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
    if (auto reason = testing::PulseTestServer::unavailableReason()) GTEST_SKIP() << *reason;
    const auto jfk = testing::testdataFile("jfk.wav");
    if (!jfk) GTEST_SKIP() << "jfk.wav not found under MURMUREL_TESTDATA_DIR";
    xclip_ = testing::executableOnPath("xclip");
    if (!xclip_) GTEST_SKIP() << "xclip is not installed (scripts/bootstrap installs it)";
    speech_ = testing::readPcm16MonoWav(*jfk);
    ::signal(SIGPIPE, SIG_IGN);
    display_ = std::getenv("DISPLAY");

    transports_ = std::make_unique<NativeWorkerProcessTransportFactory>(
        log_.logger(), NativeWorkerProcessOptions{MURMUREL_DETERMINISTIC_WORKER, {}, 2000ms});
    NativeWorkerClient::Configuration client;
    client.transportFactory = transports_->transportFactory();
    client.timeoutScheduler = timeouts_;
    client_ = NativeWorkerClient::create(log_.logger(), std::move(client));
    coordinator_ = std::make_unique<NativeRuntimeCoordinator>(client_, heartbeat_,
                                                              NativeRuntimeCoordinator::Observers{}, &log_.logger());
    coordinator_->initialize({}, files_.configuration);
    service_ = std::make_unique<DictationService>(DictationService::Collaborators{
        coordinator_.get(), &lifecycle_, &vocabulary_, &main_, nullptr, &log_.logger(), nullptr, &deadlineClock_,
        &defaults_, "en_US", [](std::string_view) { return std::optional<std::string>(); }});
    service_->initialize({});
    backend_ = std::make_unique<DictationServiceSessionBackend>(*service_, lifecycle_);

    pulse_ = std::make_unique<testing::PulseTestServer>();
    source_ = pulse_->addPipeSource("speech", 16000);
    pulse_->setDefaultSource(source_.name);
    audioSystem_ = std::make_unique<PulseAudioInputSystem>(PulseAudioInputSystem::Options{pulse_->address()});
    capture_ = std::make_unique<AudioCapture>(AudioCapture::Options{audioSystem_.get(), &log_.logger(), nullptr, 600.0});
    capture_->prepare({});
    audioInput_ = std::make_unique<AudioCaptureSessionInput>(*capture_);

    typist_ = std::make_unique<testing::XTestTypist>(display_);
    tap_ = std::make_unique<X11HotkeyEventTap>(X11HotkeyEventTap::Options{display_, &log_.logger()});
    hotkeys_ = std::make_unique<HotkeyManager>(
        HotkeyManager::Options{tap_.get(), &main_, &defaults_, &log_.logger(), nullptr});

    // The delivery as the application puts it together.
    frontmost_ = std::make_unique<X11FrontmostApplicationSource>(
        X11FrontmostApplicationSource::Options{{}, std::chrono::milliseconds(1000), &log_.logger()});
    accessibility_ = std::make_unique<AtspiTextFieldAccessibility>(frontmost_.get());
    keyboard_ = std::make_unique<X11SyntheticKeyboard>(display_);
    paste_ = std::make_unique<X11PasteKeystroke>(*keyboard_);
    scheduler_ = std::make_unique<ThreadSessionScheduler>(sessionClock_);
    keystrokes_ = std::make_unique<KeystrokeSimulator>(KeystrokeSimulator::Collaborators{
        &clipboard_, paste_.get(), &trusted_, &restoreScheduler_, &main_, &log_.logger()});
    history_ = std::make_unique<HistoryManager>(HistoryManager::Options{support_.path(), nullptr, &log_.logger()});
    ResultDelivery::Collaborators d;
    d.keystrokes = keystrokes_.get();
    d.accessibility = accessibility_.get();
    d.clipboard = &clipboard_;
    d.logger = &log_.logger();
    d.addHistoryEntry = [this](const ProcessingResult& result) {
      scheduler_->runInBackground([history = history_.get(), result](std::stop_token) {
        history->addEntry(result.text, result.rawText, result.language, result.llmPolished);
      });
    };
    delivery_ = std::make_unique<ResultDelivery>(std::move(d));

    AppState::Collaborators c;
    c.mainExecutor = &main_;
    c.scheduler = scheduler_.get();
    c.audio = audioInput_.get();
    c.backend = backend_.get();
    c.diagnostics = &diagnostics_;
    c.logger = &log_.logger();
    c.defaults = &defaults_;
    c.setRecordingActive = [this](bool active) { hotkeys_->setRecordingActive(active); };
    c.applyResult = [this](const ProcessingResult& result, std::function<void()> done) {
      delivery_->applyResult(result, std::move(done));
    };
    app_ = std::make_unique<AppState>(std::move(c));
    connectHotkeysToSession(*hotkeys_, *app_);
    app_->setServiceReady(service_->isReady());
    ASSERT_TRUE(hotkeys_->start());
  }

  void TearDown() override {
    if (hotkeys_) hotkeys_->stop();
    app_.reset();
    scheduler_.reset();
    hotkeys_.reset();
    tap_.reset();
    capture_.reset();
    audioSystem_.reset();
    service_.reset();
    coordinator_.reset();
    client_.reset();
    if (transports_) transports_->waitUntilAllClosed();
  }

  std::string logText() {
    std::string text;
    for (const auto& entry : log_.entries()) text += entry.dump() + "\n";
    return text;
  }

  std::optional<std::string> xclip_;
  std::string display_;
  testing::LogCapture log_;
  worker_testing::ModelFiles files_;
  std::vector<float> speech_;
  std::shared_ptr<testing::ManualTimeoutScheduler> timeouts_ = std::make_shared<testing::ManualTimeoutScheduler>();
  NoHeartbeat heartbeat_;
  std::unique_ptr<NativeWorkerProcessTransportFactory> transports_;
  std::shared_ptr<NativeWorkerClient> client_;
  std::unique_ptr<NativeRuntimeCoordinator> coordinator_;
  testing::RecordingLifecycle lifecycle_;
  testing::FakeVocabulary vocabulary_;
  QtMainExecutor main_;
  ManualClock deadlineClock_;
  ManualClock sessionClock_;
  // The clipboard's restore delay, on a clock the test moves.
  ManualClock restoreClock_;
  testing::ManualSessionScheduler restoreScheduler_{restoreClock_};
  testing::TempDir defaultsFolder_;
  testing::TempDir support_;
  UserDefaults defaults_{defaultsFolder_.path() / "defaults.json"};
  std::unique_ptr<DictationService> service_;
  std::unique_ptr<DictationServiceSessionBackend> backend_;
  std::unique_ptr<testing::PulseTestServer> pulse_;
  testing::PulseTestServer::PipeSource source_;
  std::unique_ptr<PulseAudioInputSystem> audioSystem_;
  std::unique_ptr<AudioCapture> capture_;
  std::unique_ptr<AudioCaptureSessionInput> audioInput_;
  std::unique_ptr<testing::XTestTypist> typist_;
  std::unique_ptr<X11HotkeyEventTap> tap_;
  std::unique_ptr<HotkeyManager> hotkeys_;
  testing::Journal journal_;
  testing::FakeSessionDiagnostics diagnostics_{journal_};
  QtClipboard clipboard_;
  Trusted trusted_;
  std::unique_ptr<X11FrontmostApplicationSource> frontmost_;
  std::unique_ptr<AtspiTextFieldAccessibility> accessibility_;
  std::unique_ptr<X11SyntheticKeyboard> keyboard_;
  std::unique_ptr<X11PasteKeystroke> paste_;
  std::unique_ptr<ThreadSessionScheduler> scheduler_;
  std::unique_ptr<KeystrokeSimulator> keystrokes_;
  std::unique_ptr<HistoryManager> history_;
  std::unique_ptr<ResultDelivery> delivery_;
  std::unique_ptr<AppState> app_;
};

TEST_F(DictationRoadSystemTest, SpeechHeldOnTheHotkeyEndsUpInTheFocusedFieldWithTheClipboardBack) {
  ASSERT_TRUE(app_->isServiceReady());
  ASSERT_TRUE(clipboard_.setContents({{"text/plain", "the user's clipboard"}}));
  DesktopChild field({MURMUREL_TEXT_FIELD_APP, "--text", "Notes:"});
  ASSERT_TRUE(main_.runUntil([&] { return field.said("ready"); })) << field.output();
  ASSERT_TRUE(main_.runUntil([&] {
    const auto focused = accessibility_->focusedTextField();
    return focused && focused->processId() == field.pid();
  }));

  typist_->press(XK_Super_L);
  typist_->sync();
  ASSERT_TRUE(main_.runUntil([&] { return app_->state() == DictationState::recording(); })) << logText();
  testing::PulseTestServer::feed(source_, speech_);
  const auto fed = static_cast<std::int64_t>(speech_.size());
  ASSERT_TRUE(main_.runUntil([&] { return capture_->recordedSampleCount() >= fed; }));
  typist_->release(XK_Super_L);
  typist_->sync();

  // The deterministic engines describe what they heard; polish capitalises it and ends
  // it with a full stop.
  const std::string heard = "eard " + std::to_string(speech_.size()) + " samples";
  ASSERT_TRUE(main_.runUntil([&] { return field.lastText().value_or("").starts_with("Notes: H" + heard); }))
      << field.output() << logText();
  restoreScheduler_.advance(KeystrokeSimulator::kRestoreDelay);
  ASSERT_TRUE(main_.runUntil([&] { return app_->state() == DictationState::idle(); })) << logText();

  EXPECT_EQ(clipboard_.plainText(), "the user's clipboard");
  DesktopChild reader({*xclip_, "-o", "-selection", "clipboard"});
  ASSERT_TRUE(main_.runUntil([&] { return reader.exited(); }));
  EXPECT_EQ(reader.output(), "the user's clipboard");
  ASSERT_TRUE(main_.runUntil([&] { return !history_->getEntries().empty(); }));
  EXPECT_TRUE(history_->getEntries()[0].text.starts_with("H" + heard));
  // What was pasted is what the history holds, with the space the field needed in front.
  EXPECT_EQ(field.lastText(), "Notes: " + history_->getEntries()[0].text);
  EXPECT_TRUE(std::filesystem::exists(history_->historyURL()));
  EXPECT_TRUE(lifecycle_.waitUntilAllLeasesReleased());
}

}  // namespace
}  // namespace murmurel
