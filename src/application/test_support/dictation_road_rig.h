#pragma once

// The whole road of one dictation as the application assembles it, for the system
// tests that hold the hotkey and read what comes out: the application's assembly over
// an environment of the rig's own (a private home, a log and settings there, clocks
// that move only when the test says; while the rig lives, the process's own HOME and
// XDG variables name another, empty folder, so that a lookup that bypasses the
// environment goes astray), the worker process with its deterministic
// engines configured as the model lifecycle will, a 16 kHz PulseAudio pipe source of
// the rig's own server as the microphone, and the hotkey held as Super through XTest on
// an X display. The text goes the application's way: onto the clipboard the test hands
// in (or the rig's own) and pasted into whatever field has the focus.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/application_assembly.h"
#include "base/clock.h"
#include "base/main_executor.h"
#include "base/user_defaults.h"
#include "diagnostics/environment.h"
#include "diagnostics/logger.h"
#include "dictation/test_support/dictation_test_support.h"
#include "platform/linux/test_support/pulse_test_server.h"
#include "platform/linux/test_support/x11_test_display.h"
#include "session/permission_checker.h"
#include "session/test_support/text_field_fakes.h"
#include "testing/temp_home.h"
#include "worker/worker_test_support.h"

namespace murmurel {
class AppState;
class AudioCapture;
class HotkeyManager;
}  // namespace murmurel

namespace murmurel::testing {

class DictationRoadRig {
 public:
  struct Options {
    std::string display;             // the X display of the hotkey, the keys and the paste
    MainExecutor* main = nullptr;    // required: plays the main thread; outlives the rig
    Clipboard* clipboard = nullptr;  // nullptr: a FakeClipboard of the rig's own
    // What the application's side reads and writes its files through; nullptr: the
    // real file system.
    FileSystem* fileSystem = nullptr;
    // The application's own model lifecycle installing this catalog through these
    // downloads, over an empty model store, in place of the recording stand-in and the
    // rig's model files.
    std::optional<LocalModelPinnedCatalog> modelCatalog = std::nullopt;
    CurlModelFileDownloadProvider::Options modelDownloads = {};
    std::function<void()> afterModelFullHash = {};
  };

  // The wall clock's start: 2026-12-14T09:00:00Z.
  static constexpr Clock::Instant kWallStart = std::chrono::seconds(1'797'238'800);

  // Why the road cannot run here (no PulseAudio server, no speech sample); nullopt when
  // it can.
  static std::optional<std::string> unavailableReason();

  explicit DictationRoadRig(Options options);
  ~DictationRoadRig();
  DictationRoadRig(const DictationRoadRig&) = delete;
  DictationRoadRig& operator=(const DictationRoadRig&) = delete;

  // Configures the worker with the rig's model files, as the model lifecycle does (with
  // the application's own lifecycle: lets it start), and starts the application; false
  // when the hotkey's tap does not start.
  bool start();
  // Stops the application and assembles and starts it anew over the same home, as the
  // next launch does.
  bool relaunch();
  // The same without the start: the next launch's assembly, of which nothing runs yet.
  void reassemble();
  // Takes the road down, the session first and the worker process last. The destructor
  // does it too.
  void stop();

  // Lets the clipboard's restore delay pass on the monotonic clock.
  void letRestoreDelayPass();
  // Lets a press of the hold key count as a dictation (its delay passes on the monotonic
  // clock); call it once the press has reached the session (AppState::isHoldPending()).
  void letHoldCount();

  // The log so far, for a failure's message, and how many entries carry `message`.
  std::string logText() const;
  std::size_t logCount(std::string_view message) const;

  ApplicationAssembly& assembly() { return *assembly_; }
  AppState& app();
  HotkeyManager& hotkeys();
  AudioCapture& capture();
  XTestTypist& typist() { return *typist_; }
  FakeClipboard& ownClipboard() { return ownClipboard_; }
  const PulseTestServer::PipeSource& source() const { return source_; }
  // The speech sample, as fed into the pipe source.
  const std::vector<float>& speech() const { return speech_; }
  RecordingLifecycle& lifecycle() { return lifecycle_; }
  const Environment& environment() const { return *environment_; }
  const std::filesystem::path& home() const { return files_.home.path(); }
  // The folder the process's HOME and XDG variables name while the rig lives: the
  // environment names none of it.
  const std::filesystem::path& strayHome() const { return strayHome_.path(); }
  ManualClock& wallClock() { return wallClock_; }
  // Drives every timer of the road (the session's, the restore, the learners', the
  // worker's time-outs); it moves only when a test moves it.
  ManualClock& monotonicClock() { return monotonicClock_; }

 private:
  // The user has let the application listen and paste.
  class GrantedPermissions final : public PermissionCheckerProtocol {
   public:
    MicrophoneAuthorization microphoneAuthorizationStatus() override { return {}; }
    AccessibilityTrust accessibilityTrust(bool) override { return {true, ""}; }
    bool canCreateEventTap() override { return true; }
  };

  Options options_;
  // A private home (HOME and the XDG variables point into it) with the model files in
  // it; the worker runs in it too.
  worker_testing::ModelFiles files_;
  // The environment's variables, read while HOME and the XDG variables name files_.home.
  EnvironmentVariables variables_;
  // From here on they name this folder instead (put back when the rig goes).
  TempHome strayHome_;
  std::vector<float> speech_;
  RecordingLifecycle lifecycle_;
  ManualClock wallClock_{kWallStart};
  ManualClock monotonicClock_;
  ManualClock continuousClock_;
  AppPaths paths_;
  std::unique_ptr<Logger> logger_;
  std::unique_ptr<UserDefaults> defaults_;
  FakeClipboard ownClipboard_;
  GrantedPermissions permissions_;
  std::unique_ptr<Environment> environment_;
  std::unique_ptr<PulseTestServer> pulse_;
  PulseTestServer::PipeSource source_;
  std::unique_ptr<XTestTypist> typist_;
  std::unique_ptr<ApplicationAssembly> assembly_;
  ApplicationAssembly::Parts parts_;
};

}  // namespace murmurel::testing
