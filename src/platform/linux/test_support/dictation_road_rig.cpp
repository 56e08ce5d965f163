/*
 * Assembles a whole dictation road for system tests. It puts the deterministic worker and a
 * dictation service over it together with a PulseAudio test server whose default source is a 16
 * kHz pipe, audio capture from that server, and a hotkey tap and an XTest typist on the given
 * display. start builds the application state over these parts and connects the hotkeys to it.
 * stop takes everything down with users before what they use, and the destructor calls it.
 */
#include "platform/linux/test_support/dictation_road_rig.h"

#include <signal.h>

#include <utility>

#include "diagnostics/test_support/test_environment.h"
#include "testing/testdata.h"
#include "worker/engines/vad_test_audio.h"

namespace murmurel::testing {

std::optional<std::string> DictationRoadRig::unavailableReason() {
  // A reason is returned in place of a rig when the sound server cannot run or the speech
  // recording is not found; nullopt means both are there.
  if (auto reason = PulseTestServer::unavailableReason()) return reason;
  if (!testdataFile("jfk.wav")) return "jfk.wav not found under MURMUREL_TESTDATA_DIR";
  return std::nullopt;
}

DictationRoadRig::DictationRoadRig(const std::string& display, MainExecutor& main) : main_(main) {
  // After the recording is read, SIGPIPE is ignored so that a write into a closed pipe fails with
  // EPIPE instead of ending the test process.
  speech_ = readPcm16MonoWav(*testdataFile("jfk.wav"));
  ::signal(SIGPIPE, SIG_IGN);

  // The worker comes before the service, which is handed the worker's coordinator.
  worker_ = std::make_unique<DeterministicWorkerRuntime>(log_.logger(), files_.configuration);
  service_ = std::make_unique<DictationService>(
      testing::testEnvironment(log_.logger(), defaults_, main_, {.monotonic = &deadlineClock_}),
      DictationService::Collaborators{&worker_->coordinator(), &lifecycle_, &vocabulary_, nullptr, "en_US",
                                      [](std::string_view) { return std::optional<std::string>(); }});
  service_->initialize({});
  backend_ = std::make_unique<DictationServiceSessionBackend>(*service_, lifecycle_);

  // The microphone: a 16 kHz pipe source as the server's default.
  pulse_ = std::make_unique<PulseTestServer>();
  source_ = pulse_->addPipeSource("speech", 16000);
  pulse_->setDefaultSource(source_.name);
  audioSystem_ = std::make_unique<PulseAudioInputSystem>(PulseAudioInputSystem::Options{pulse_->address()});
  capture_ = std::make_unique<AudioCapture>(log_.logger(), WallClock::instance(),
                                            AudioCapture::Options{audioSystem_.get(), 600.0});
  capture_->prepare({});  // the pre-warm the shell does at start-up
  audioInput_ = std::make_unique<AudioCaptureSessionInput>(*capture_);

  // The hotkey, with the default setting ("fn", held as Super on this desktop).
  typist_ = std::make_unique<XTestTypist>(display);
  tap_ = std::make_unique<X11HotkeyEventTap>(log_.logger(), X11HotkeyEventTap::Options{display});
  hotkeys_ = std::make_unique<HotkeyManager>(testing::testEnvironment(log_.logger(), defaults_, main_),
                                             HotkeyManager::Options{tap_.get()});

  // The session's timers never come due: no eager snapshot is taken, so the text is
  // the final transcription of the whole recording.
  scheduler_ = std::make_unique<ThreadSessionScheduler>(sessionClock_);
}

DictationRoadRig::~DictationRoadRig() { stop(); }

// Each call builds a fresh application state over the existing parts. The service's readiness is
// passed as it stands at this moment. The result is whether the hotkey manager started.
bool DictationRoadRig::start(ApplyResult applyResult) {
  AppState::Collaborators c;
  c.scheduler = scheduler_.get();
  c.audio = audioInput_.get();
  c.backend = backend_.get();
  c.diagnostics = &diagnostics_;
  c.setRecordingActive = [this](bool active) { hotkeys_->setRecordingActive(active); };
  c.applyResult = std::move(applyResult);
  app_ = std::make_unique<AppState>(testing::testEnvironment(log_.logger(), defaults_, main_), std::move(c));
  connectHotkeysToSession(*hotkeys_, *app_);
  app_->setServiceReady(service_->isReady());
  return hotkeys_->start();
}

// The hotkeys stop first, so no key reaches a session while it is released. A reset of an empty
// pointer does nothing, so the destructor's stop after an explicit stop changes nothing.
void DictationRoadRig::stop() {
  if (hotkeys_) hotkeys_->stop();
  app_.reset();
  scheduler_.reset();
  hotkeys_.reset();
  tap_.reset();
  capture_.reset();
  audioSystem_.reset();
  service_.reset();
  worker_.reset();  // waits until the worker's connections have closed
}

// One serialised entry per line, in the order the capture holds them.
std::string DictationRoadRig::logText() {
  std::string text;
  for (const auto& entry : log_.entries()) text += entry.dump() + "\n";
  return text;
}

}  // namespace murmurel::testing
