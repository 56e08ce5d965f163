#pragma once

// What the application does at launch and at quit, in a fixed order: the start of a
// run for the crash heartbeat (with the report of an unclean previous exit), the
// processor and memory gates, the hotkey's callbacks, the updater, then the models
// (the setup window's model page while they are not ready), the permissions (its
// permissions page while one is missing), and the application proper (startApp); at
// quit everything that listens to the desktop stops and the worker gets a bounded
// time to go; how that went is told to the clean-exit mark, which the program sets once
// everything is down.
//
// Free of Qt: it runs on the main thread of whatever drives it (the Qt shell in the
// application, the test thread in its tests), reaches other threads only through the
// scheduler's background and comes back through the main executor.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "native_runtime/protocol/native_runtime_health.h"
#include "session/dictation_state.h"

namespace murmurel {

class AppState;
class BackgroundExecutor;
class CleanExitMark;
class CrashDiagnosticsService;
struct Environment;
class HotkeyManager;
class KeyboardDeviceSource;
class MainExecutor;
class PermissionManager;
class SessionScheduler;
class SetupWindowController;

// The recording indicator as the delegate drives it: shown for every state but idle.
class RecordingIndicatorPresenting {
 public:
  virtual ~RecordingIndicatorPresenting() = default;
  virtual void show(const DictationState& state) = 0;
  virtual void hide() = 0;
};

class AppDelegate {
 public:
  // The dictation service's flags as the launch reads them.
  struct DictationReadiness {
    bool isReady = false;
    bool whisperLoaded = false;
    bool llmAvailable = false;
  };

  // What the delegate asks of services it does not hold itself. The blocking ones
  // (marked) run on the scheduler's background, never on the main thread.
  struct Operations {
    // The start-up validation: the lifecycle's read-only start applied to the flags.
    // Blocking.
    std::function<void(std::stop_token)> initializeDictation;
    std::function<DictationReadiness()> dictationReadiness;
    std::function<NativeRuntimeHealth()> nativeRuntimeHealth;
    // From now on nothing starts the worker's runtime: an activation of the models that
    // comes later is refused, one under way starts no worker. Never blocks.
    std::function<void()> refuseRuntimeStarts;
    // Shuts the worker down. Blocking; runs on the quit's executor.
    std::function<void(std::stop_token)> unloadDictation;
    // Binds the microphone; throws on failure. Blocking.
    std::function<void(std::stop_token)> prepareAudio;
    std::function<bool()> isAudioPrepared;
    std::function<void()> teardownAudio;
    std::function<void()> sendPendingLogs;
    // Blocking.
    std::function<void()> pruneHistory;
    std::function<void()> startPowerModeMonitoring;
    std::function<void()> stopPowerModeMonitoring;
    // Creates the updater, whose creation starts its automatic checks. Empty: no updater.
    std::function<void()> startUpdater;
    // Subscribes to every change of the session's observable fields; returns the
    // function that ends the subscription.
    std::function<std::function<void()>(std::function<void()>)> observeSessionChanges;
    // The platform's answers for the gates and the test host.
    std::function<bool()> isSupportedProcessor;
    std::function<std::optional<std::uint64_t>()> reportedMemoryBytes;
    std::function<std::optional<std::string>(const char* name)> environmentVariable;
  };

  struct Collaborators {
    CrashDiagnosticsService* crash = nullptr;        // required
    AppState* session = nullptr;                     // required
    HotkeyManager* hotkeys = nullptr;                // required
    PermissionManager* permissions = nullptr;        // required
    KeyboardDeviceSource* keyboards = nullptr;       // required
    SetupWindowController* setupWindow = nullptr;    // required
    SessionScheduler* scheduler = nullptr;           // required: the background waits
    BackgroundExecutor* quitExecutor = nullptr;      // required: runs the unload at quit
    CleanExitMark* cleanExit = nullptr;              // required: told how the quit went
    RecordingIndicatorPresenting* indicator = nullptr;  // nullptr: none yet
    Operations operations;
    // How long the quit waits for the worker, on the environment's monotonic clock.
    Clock::Duration terminationTimeout = std::chrono::seconds(5);
  };

  // The variable whose presence makes the process a test host: only the hotkey's
  // callbacks are wired.
  static constexpr const char* kTestHostVariable = "XCTestConfigurationFilePath";

  // From `environment`: the logger, the user defaults, the main executor and the
  // monotonic clock of the quit's time-out. Everything must outlive the delegate.
  AppDelegate(const Environment& environment, Collaborators collaborators);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The launch sequence; the validation goes on in posted work.
  void applicationDidFinishLaunching();
  // The quit's first step, taken as soon as a quit is asked for, before the event loop
  // ends: nothing starts the worker's runtime from here on. Never blocks; the quit path
  // takes it too.
  void beginTermination();
  // The quit path, which begins with beginTermination(); blocks for at most the
  // termination time-out (plus the run-state write), and tells the clean-exit mark how
  // the worker's shutdown went. Once; later calls do nothing.
  void applicationWillTerminate();

  // The running application: called by the permission gate, by the permissions page's
  // completion and by the troubleshoot page's.
  void startApp();

  // Where the launch stands, for the shell and the tests.
  enum class Stage {
    notLaunched,
    testHost,
    refusedUnsupported,
    refusedInsufficientMemory,
    validatingModels,
    waitingForModelPage,
    waitingForPermissionsPage,
    running,
    terminated
  };
  Stage stage() const { return stage_; }

 private:
  struct Alive;

  void checkPermissionsAndStart();
  void continueAfterModelsReady();
  void configureHotkeyCallbacks();
  void setupPermissionObservation();
  void handleMicrophonePermission();
  void handleAccessibilityPermission();
  void setupStateObservation();
  void detectKeyboardOnFirstLaunch();
  void logUncleanExit();
  // Runs `work` on the main thread later, while the delegate still exists.
  void postToMain(std::function<void(AppDelegate&)> work);
  std::function<void()> whileAlive(std::function<void(AppDelegate&)> work);
  // What background work posts its results through: made on the main thread, it reads
  // nothing of the delegate elsewhere, so the delegate may go while the work ends.
  class ToMain {
   public:
    ToMain(std::weak_ptr<Alive> alive, MainExecutor& main) : alive_(std::move(alive)), main_(&main) {}
    bool delegateGone() const { return alive_.expired(); }
    // Runs `work` on the main thread later, if the delegate still exists then.
    void operator()(std::function<void(AppDelegate&)> work) const;

   private:
    std::weak_ptr<Alive> alive_;
    MainExecutor* main_;
  };
  ToMain toMain() const;

  const Environment& environment_;
  Collaborators c_;
  Operations& ops_;
  Stage stage_ = Stage::notLaunched;
  std::optional<std::uint64_t> permissionObserver_;
  std::function<void()> stateSubscription_;
  // The state the indicator was last told about; none before the first delivery.
  std::optional<DictationState> deliveredState_;
  std::shared_ptr<Alive> alive_;
};

std::string_view toString(AppDelegate::Stage stage);

}  // namespace murmurel
