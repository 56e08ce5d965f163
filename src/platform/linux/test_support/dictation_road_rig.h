#pragma once

// The whole road of one dictation with real parts, for the system tests that hold the
// hotkey and read what comes out: the worker process with its deterministic engines
// behind the dictation service, a 16 kHz PulseAudio pipe source of the rig's own
// server as the microphone, the hotkey held as Super through XTest on an X display,
// and the session putting them together. What becomes of the text is the test's own:
// it hands the rig its delivery.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/main_executor.h"
#include "base/user_defaults.h"
#include "dictation/dictation_service.h"
#include "dictation/test_support/dictation_test_support.h"
#include "native_runtime/test_support/native_worker_client_test_support.h"
#include "platform/linux/pulse_audio_input_system.h"
#include "platform/linux/test_support/deterministic_worker_runtime.h"
#include "platform/linux/test_support/pulse_test_server.h"
#include "platform/linux/test_support/x11_test_display.h"
#include "platform/linux/x11_hotkey_event_tap.h"
#include "session/app_state.h"
#include "session/app_state_adapters.h"
#include "session/audio_capture.h"
#include "session/hotkey_manager.h"
#include "session/test_support/app_state_fakes.h"
#include "testing/temp_home.h"
#include "worker/worker_test_support.h"

namespace murmurel::testing {

class DictationRoadRig {
 public:
  using ApplyResult = std::function<void(const ProcessingResult&, std::function<void()>)>;

  // Why the road cannot run here (no PulseAudio server, no speech sample); nullopt when
  // it can.
  static std::optional<std::string> unavailableReason();

  // Sets up everything up to the session on the X display `display`; work the parts
  // post for the main thread goes to `main`, which must outlive the rig.
  DictationRoadRig(const std::string& display, MainExecutor& main);
  ~DictationRoadRig();
  DictationRoadRig(const DictationRoadRig&) = delete;
  DictationRoadRig& operator=(const DictationRoadRig&) = delete;

  // Puts the session together with the test's delivery and starts listening for the
  // hotkey; false when the hotkey's tap does not start.
  bool start(ApplyResult applyResult);
  // Takes the road down, the session first and the worker process last; a delivery the
  // session used may go once this has run. The destructor does it too.
  void stop();

  // The log so far, for a failure's message.
  std::string logText();

  AppState& app() { return *app_; }
  HotkeyManager& hotkeys() { return *hotkeys_; }
  XTestTypist& typist() { return *typist_; }
  AudioCapture& capture() { return *capture_; }
  const PulseTestServer::PipeSource& source() const { return source_; }
  // The speech sample, as fed into the pipe source.
  const std::vector<float>& speech() const { return speech_; }
  RecordingLifecycle& lifecycle() { return lifecycle_; }
  LogCapture& log() { return log_; }
  // The session's own scheduler; its timers never come due.
  ThreadSessionScheduler& scheduler() { return *scheduler_; }

 private:
  MainExecutor& main_;
  LogCapture log_;
  worker_testing::ModelFiles files_;  // after the log: the worker runs in this home
  std::vector<float> speech_;
  std::unique_ptr<DeterministicWorkerRuntime> worker_;
  RecordingLifecycle lifecycle_;
  FakeVocabulary vocabulary_;
  ManualClock deadlineClock_;
  ManualClock sessionClock_;
  TempDir defaultsFolder_;
  UserDefaults defaults_{FileSystem::standard(), defaultsFolder_.path() / "defaults.json"};
  std::unique_ptr<DictationService> service_;
  std::unique_ptr<DictationServiceSessionBackend> backend_;
  std::unique_ptr<PulseTestServer> pulse_;
  PulseTestServer::PipeSource source_;
  std::unique_ptr<PulseAudioInputSystem> audioSystem_;
  std::unique_ptr<AudioCapture> capture_;
  std::unique_ptr<AudioCaptureSessionInput> audioInput_;
  std::unique_ptr<XTestTypist> typist_;
  std::unique_ptr<X11HotkeyEventTap> tap_;
  std::unique_ptr<HotkeyManager> hotkeys_;
  Journal journal_;
  FakeSessionDiagnostics diagnostics_{journal_};
  std::unique_ptr<ThreadSessionScheduler> scheduler_;
  std::unique_ptr<AppState> app_;
};

}  // namespace murmurel::testing
