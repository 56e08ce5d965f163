// One dictation along the whole road, with real parts wherever they run here: the
// hotkey held and let go through XTest on a private X server, speech fed into a
// PulseAudio pipe source of the test's own server, the session recording it, and the
// worker process with its deterministic engines transcribing and polishing it. Only
// the delivery of the text is a recording fake.

#include <signal.h>

#include <X11/keysym.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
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
#include "platform/linux/native_worker_process_transport.h"
#include "platform/linux/pulse_audio_input_system.h"
#include "platform/linux/test_support/pulse_test_server.h"
#include "platform/linux/test_support/x11_test_display.h"
#include "platform/linux/x11_hotkey_event_tap.h"
#include "session/app_state.h"
#include "session/app_state_adapters.h"
#include "session/audio_capture.h"
#include "session/hotkey_manager.h"
#include "session/test_support/app_state_fakes.h"
#include "testing/testdata.h"
#include "worker/engines/vad_test_audio.h"
#include "worker/worker_test_support.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 30s;  // only ever reached when the test fails

class NoHeartbeat final : public NativeRuntimeCrashDiagnosticsRecording {
 public:
  void updateNativeRuntime(NativeRuntimeState, std::string_view, std::optional<NativeASRRequestKind>,
                           std::int64_t) override {}
};

// The application's main thread, played by the test thread: work posted from the
// tap's, the capture's and the session's threads waits here until the test runs it.
class WaitableMainExecutor final : public MainExecutor {
 public:
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    posted_.notify_all();
  }
  // Runs posted work until `done` holds; false when it does not within the patience.
  // `done` is read on this thread, between the posted work.
  bool runUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock lock(mutex_);
        if (queue_.empty()) {
          if (done()) return true;
          if (std::chrono::steady_clock::now() > limit) return false;
          // Some conditions change without a post (the capture's count): look again soon.
          posted_.wait_for(lock, 5ms, [&] { return !queue_.empty(); });
          continue;
        }
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      next();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
};

// What the delivery would have pasted.
struct RecordingDelivery {
  std::vector<ProcessingResult> delivered;
  void apply(const ProcessingResult& result) { delivered.push_back(result); }
};

std::string peakText(const std::vector<float>& samples) {
  float peak = 0;
  for (float sample : samples) peak = std::max(peak, std::fabs(sample));
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", peak);
  return text;
}

class DictationSessionSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x_.display().empty()) GTEST_SKIP() << x_.failure();
    if (auto reason = testing::PulseTestServer::unavailableReason()) GTEST_SKIP() << *reason;
    const auto jfk = testing::testdataFile("jfk.wav");
    if (!jfk) GTEST_SKIP() << "jfk.wav not found under MURMUREL_TESTDATA_DIR";
    speech_ = testing::readPcm16MonoWav(*jfk);
    ::signal(SIGPIPE, SIG_IGN);

    // The worker with its deterministic engines, over the real client and connection.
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

    // The microphone: a 16 kHz pipe source as the server's default.
    pulse_ = std::make_unique<testing::PulseTestServer>();
    source_ = pulse_->addPipeSource("speech", 16000);
    pulse_->setDefaultSource(source_.name);
    audioSystem_ = std::make_unique<PulseAudioInputSystem>(PulseAudioInputSystem::Options{pulse_->address()});
    capture_ = std::make_unique<AudioCapture>(AudioCapture::Options{audioSystem_.get(), &log_.logger(), nullptr, 600.0});
    capture_->prepare({});  // the pre-warm the shell does at start-up
    audioInput_ = std::make_unique<AudioCaptureSessionInput>(*capture_);

    // The hotkey, with the default setting ("fn", held as Super on this desktop).
    typist_ = std::make_unique<testing::XTestTypist>(x_.display());
    tap_ = std::make_unique<X11HotkeyEventTap>(X11HotkeyEventTap::Options{x_.display(), &log_.logger()});
    hotkeys_ = std::make_unique<HotkeyManager>(
        HotkeyManager::Options{tap_.get(), &main_, &defaults_, &log_.logger(), nullptr});

    // The session's timers never come due: no eager snapshot is taken, so the text is
    // the final transcription of the whole recording.
    scheduler_ = std::make_unique<ThreadSessionScheduler>(sessionClock_);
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
      delivery_.apply(result);
      done();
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

  // The log so far, for a failure's message.
  std::string logText() {
    std::string text;
    for (const auto& entry : log_.entries()) text += entry.dump() + "\n";
    return text;
  }

  testing::PrivateXServer x_;
  testing::LogCapture log_;
  worker_testing::ModelFiles files_;  // after the log: the worker runs in this home
  std::vector<float> speech_;
  std::shared_ptr<testing::ManualTimeoutScheduler> timeouts_ = std::make_shared<testing::ManualTimeoutScheduler>();
  NoHeartbeat heartbeat_;
  std::unique_ptr<NativeWorkerProcessTransportFactory> transports_;
  std::shared_ptr<NativeWorkerClient> client_;
  std::unique_ptr<NativeRuntimeCoordinator> coordinator_;
  testing::RecordingLifecycle lifecycle_;
  testing::FakeVocabulary vocabulary_;
  WaitableMainExecutor main_;
  ManualClock deadlineClock_;
  ManualClock sessionClock_;
  testing::TempDir defaultsFolder_;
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
  std::unique_ptr<ThreadSessionScheduler> scheduler_;
  RecordingDelivery delivery_;
  std::unique_ptr<AppState> app_;
};

TEST_F(DictationSessionSystemTest, HoldingTheHotkeyRecordsSpeechAndReleasingItDeliversThePolishedText) {
  ASSERT_TRUE(app_->isServiceReady());
  typist_->press(XK_Super_L);
  typist_->sync();
  ASSERT_TRUE(main_.runUntil([&] { return app_->state() == DictationState::recording(); })) << logText();
  EXPECT_TRUE(hotkeys_->recordingActive());

  testing::PulseTestServer::feed(source_, speech_);
  const auto fed = static_cast<std::int64_t>(speech_.size());
  ASSERT_TRUE(main_.runUntil([&] { return capture_->recordedSampleCount() >= fed; }))
      << capture_->recordedSampleCount() << " of " << fed;

  typist_->release(XK_Super_L);
  typist_->sync();
  ASSERT_TRUE(main_.runUntil([&] { return !delivery_.delivered.empty() && app_->state() == DictationState::idle(); }))
      << describe(app_->state()) << "\n" << logText();

  const std::string heard = "heard " + std::to_string(speech_.size()) + " samples peaking at " + peakText(speech_);
  ASSERT_EQ(delivery_.delivered.size(), 1u);
  EXPECT_EQ(delivery_.delivered[0].rawText, heard);
  EXPECT_EQ(delivery_.delivered[0].text, "H" + heard.substr(1) + ".");
  EXPECT_FALSE(delivery_.delivered[0].noSpeechDetected);
  EXPECT_FALSE(hotkeys_->recordingActive());
  EXPECT_TRUE(lifecycle_.waitUntilAllLeasesReleased());
  EXPECT_EQ(lifecycle_.leasesGranted(), 1);
  EXPECT_EQ(lifecycle_.releases(), 1);
  EXPECT_EQ(log_.count("Transcription failed"), 0u);
}

}  // namespace
}  // namespace murmurel
