#pragma once

// The application's side, put together once from its environment: the worker process
// behind the coordinator and the dictation service, the microphone, the hotkey, the
// session, the result delivery with its clipboard, paste, learning and history, the
// stores of the vocabulary and the history, and the diagnostics. The Qt shell adds its
// windows to it; the system tests build the same graph with their own environment and
// parts, so that what they drive is what the user runs.

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "application/app_delegate.h"
#include "base/clock.h"
#include "local_model/vocabulary/local_model_pinned_catalog.h"
#include "platform/linux/curl_model_file_download_provider.h"
#include "platform/linux/native_worker_process_transport.h"

namespace murmurel {

class AppState;
class BackgroundExecutor;
class AtspiTextFieldAccessibility;
class AudioCapture;
class AudioCaptureSessionInput;
class CanberraCueSoundPlayer;
class CleanExitMark;
class DesktopFileMailApplications;
class FdReactor;
class FreedesktopUserNotifier;
class LogindSleepMonitor;
class PermissionManager;
class PowerModeManager;
class SetupWindowController;
class TimerQueue;
class UdevKeyboardDeviceSource;
class Clipboard;
class ConfigManager;
class FrontmostApplicationSource;
class ConfigManagerDictationVocabulary;
class CorrectionLearning;
class DictationService;
class DictationServiceSessionBackend;
struct Environment;
class HistoryManager;
class HotkeyManager;
class KeystrokeSimulator;
class LinuxDiagnostics;
class LinuxRunRecord;
class LocalModelLifecyclePresentation;
struct LocalModelLifecycleSnapshot;
class LocalModelLifecycleServicing;
class LocalModelLifecycleSystem;
struct LocalModelLifecycleBootstrapContext;
class LoggerSessionDiagnostics;
class NativeRuntimeCoordinator;
class NativeRuntimeStartGate;
class PermissionCheckerProtocol;
class PulseAudioInputSystem;
class ResultDelivery;
struct PublishedResult;
class ThreadSessionScheduler;
class X11FrontmostApplicationSource;
class X11HotkeyEventTap;
class X11PasteKeystroke;
class X11SyntheticKeyboard;

class ApplicationAssembly {
  struct SessionObservers;

 public:
  // What the application hands in that is not built here, and where the desktop is.
  struct Parts {
    // Admits dictations and configures the worker's models; must outlive the assembly.
    // nullptr (the application): the assembly's own model lifecycle over the
    // application's folders, which installs `modelCatalog` through `modelDownloads`.
    LocalModelLifecycleServicing* modelLifecycle = nullptr;
    // The model files to install: production's pins unless a test hands its own.
    LocalModelPinnedCatalog modelCatalog = LocalModelPinnedCatalog::production();
    // How model files are fetched; an empty download folder means
    // $XDG_DATA_HOME/MURMUREL/ModelDownloads, on the model store's volume.
    CurlModelFileDownloadProvider::Options modelDownloads;
    // Told after each full hash of an installed model file (tests count them).
    std::function<void()> afterModelFullHash;
    // The system clipboard: Qt's in the application. Required; must outlive the assembly.
    Clipboard* clipboard = nullptr;
    // The primary selection, which terminals of the xterm kind paste: Qt's in the
    // application. nullptr: pastes go through the clipboard alone. Must outlive the
    // assembly.
    Clipboard* primarySelection = nullptr;
    // Whether the user let us listen and paste. nullptr: the desktop's own answer
    // (the sound server, the X server's extensions and the accessibility bus).
    PermissionCheckerProtocol* permissions = nullptr;
    // The worker process: "murmurel-worker" installed beside the application. Its
    // mayStartWorker is the assembly's: a worker is spawned only while the runtime
    // accepts starts.
    NativeWorkerProcessOptions worker;
    // Whether a quit was asked for before the main thread could take the quit's first
    // step: a termination signal taken by its handler (the application reads the flag
    // the handler sets). From then on the runtime refuses every start, and no worker
    // process is spawned. Called on any thread; must not block. Empty: never.
    std::function<bool()> quitSignalled;
    std::string displayName;  // the X display; empty: the environment's DISPLAY
    std::string pulseServer;  // empty: libpulse's own choice
    // The ICU locale whose script gives the default Chinese variant; empty: the
    // process's locale.
    std::string localeId;
    // The session bus of the notifications and the system bus of the sleep signal;
    // empty: the standard ones.
    std::string sessionBusAddress;
    std::string systemBusAddress;
    // The run's heartbeat and crash reports; nullptr: the assembly's own. The
    // application hands in the one its main keeps past the assembly and the Qt
    // application, so that the run's clean exit is the last thing recorded.
    LinuxRunRecord* runRecord = nullptr;
  };

  // What the shell adds to the launch and quit sequence.
  struct ShellParts {
    SetupWindowController* setupWindow = nullptr;  // required; must outlive the delegate
    RecordingIndicatorPresenting* indicator = nullptr;
    // Creates the updater, whose creation starts its automatic checks.
    std::function<void()> startUpdater;
    // Told how the quit went; required, and must outlive the delegate.
    CleanExitMark* cleanExit = nullptr;
  };

  // Builds every part; nothing listens yet (the model lifecycle bootstraps when the
  // dictation service starts it). Throws std::invalid_argument when a required part is
  // missing. The environment's parts must outlive the assembly.
  ApplicationAssembly(const Environment& environment, Parts parts);
  // Takes the road down in the order stop() does.
  ~ApplicationAssembly();
  ApplicationAssembly(const ApplicationAssembly&) = delete;
  ApplicationAssembly& operator=(const ApplicationAssembly&) = delete;

  // What the shell does at start: records this run for the crash heartbeat, readies
  // the dictation service and warms the microphone up, and listens for the hotkey.
  // False when the hotkey's tap does not start (the rest still runs).
  bool start();
  // The hotkey first, then the user's clipboard and primary selection back from a paste
  // still waiting for its restore (on the main thread, before the Qt application ends),
  // the session and the delivery (learners stopped, history written), the microphone,
  // and the worker last, waiting until its process is gone. Once is enough.
  void stop();

  const Environment& environment() const { return environment_; }
  AppState& session() { return *session_; }
  HotkeyManager& hotkeys() { return *hotkeys_; }
  AudioCapture& capture() { return *capture_; }
  DictationService& dictation() { return *dictation_; }
  NativeRuntimeCoordinator& nativeRuntime() { return *coordinator_; }
  ResultDelivery& delivery() { return *delivery_; }
  CorrectionLearning& correctionLearning() { return *learning_; }
  ConfigManager& vocabularyStore() { return *vocabularyStore_; }
  CanberraCueSoundPlayer& cueSounds() { return *cueSounds_; }
  HistoryManager& history() { return *history_; }
  AtspiTextFieldAccessibility& accessibility() { return *accessibility_; }
  // The window in front, as the paste and the power mode see it.
  FrontmostApplicationSource& frontmostApplications();
  LinuxDiagnostics& diagnostics() { return *diagnostics_; }
  PermissionManager& permissions() { return *permissionManager_; }
  PowerModeManager& powerMode() { return *powerMode_; }
  // The thread that reads the desktop's quiet descriptors, also for the parts the shell
  // makes beside the assembly (the programs its windows open are watched there). It
  // goes with the assembly: what it still watches then is dropped.
  FdReactor& reactor() { return *reactor_; }
  // Waits until every history entry handed to the background so far is written.
  void waitForHistoryWrites();

  // On the main thread, once a quit has been asked for and whenever its wait ends: how
  // much longer the target of the latest paste may take to fetch the dictation (what is
  // left of the restore delay since its keys went out; zero once it has run out), nullopt
  // when no paste waits for its restore. The quit lets the event loop turn that long
  // before it ends it; stop() then puts the user's clipboard back. From the first call
  // on, the pastes end nothing (see KeystrokeSimulator::timeLeftBeforeQuit).
  std::optional<Clock::Duration> pasteTimeLeftBeforeQuit();

  // What the session shows of the last dictation (its texts, whether polish was
  // bypassed); observers are told when it changes.
  const PublishedResult& lastResult() const { return *lastResult_; }

  // Told on the main thread after any observable field of the session changed;
  // returns the function that ends the subscription.
  std::function<void()> observeSessionChanges(std::function<void()> observer);

  // The launch and quit sequence over this graph, with the shell's windows. Must be
  // destroyed before the assembly.
  std::unique_ptr<AppDelegate> makeAppDelegate(ShellParts shell);
  // The one way to the local models: the dictation service, the session and the setup
  // window all use it.
  LocalModelLifecycleServicing& modelLifecycle() { return *modelLifecycle_; }
  // The assembly's own lifecycle; nullptr when the parts brought one.
  LocalModelLifecycleSystem* modelLifecycleSystem() { return lifecycleSystem_.get(); }
  // Takes the models' primary action (install, repair, ...) on a thread of the
  // assembly's, for a caller on the main thread; the outcome and the download progress
  // reach the application state through the lifecycle's presentation.
  void takeModelPrimaryAction();
  // Waits until the actions taken so far have returned.
  void waitForModelActions();

 private:
  // On the main thread: a snapshot the model lifecycle settled.
  void publishModelSnapshot(const LocalModelLifecycleSnapshot& snapshot);

  const Environment& environment_;
  Parts parts_;
  // The one thread that reads the desktop's quiet descriptors (the network's routes, the
  // window in front, the sleep signal, the end of a program a window opened); it goes
  // last, after everything that watches.
  std::unique_ptr<FdReactor> reactor_;
  std::unique_ptr<LinuxDiagnostics> diagnostics_;
  std::unique_ptr<ConfigManager> vocabularyStore_;
  std::unique_ptr<ConfigManagerDictationVocabulary> vocabulary_;
  std::unique_ptr<HistoryManager> history_;
  std::unique_ptr<PermissionCheckerProtocol> defaultPermissions_;
  std::shared_ptr<NativeRuntimeStartGate> runtimeStartGate_;
  std::unique_ptr<NativeWorkerProcessTransportFactory> workerTransports_;
  std::unique_ptr<NativeRuntimeCoordinator> coordinator_;
  // ---- The model lifecycle (absent when the parts brought one) ----
  class ModelProgressForwarder;
  std::unique_ptr<ModelProgressForwarder> modelProgress_;
  std::unique_ptr<CurlModelFileDownloadProvider> modelDownloads_;
  std::unique_ptr<BackgroundExecutor> modelBackground_;
  std::shared_ptr<const LocalModelLifecycleBootstrapContext> modelBootstrap_;
  std::unique_ptr<LocalModelLifecycleSystem> lifecycleSystem_;
  // Held by every collaborator of the lifecycle's engines; stop() lets its own hold go
  // and waits for the last one (a phase abandoned on its deadline) before the worker
  // coordinator and the download side the engines borrow are destroyed.
  std::shared_ptr<void> modelReferencesHeld_;
  std::future<void> modelReferencesReleased_;
  LocalModelLifecycleServicing* modelLifecycle_ = nullptr;
  std::unique_ptr<BackgroundExecutor> modelActions_;
  std::unique_ptr<DictationService> dictation_;
  std::unique_ptr<DictationServiceSessionBackend> backend_;
  std::unique_ptr<PulseAudioInputSystem> audioSystem_;
  std::unique_ptr<AudioCapture> capture_;
  std::unique_ptr<AudioCaptureSessionInput> audioInput_;
  std::unique_ptr<X11HotkeyEventTap> tap_;
  std::unique_ptr<HotkeyManager> hotkeys_;
  std::unique_ptr<ThreadSessionScheduler> scheduler_;
  std::unique_ptr<BackgroundExecutor> historyWriters_;
  std::unique_ptr<X11FrontmostApplicationSource> frontmost_;
  std::unique_ptr<AtspiTextFieldAccessibility> accessibility_;
  std::unique_ptr<X11SyntheticKeyboard> keyboard_;
  std::unique_ptr<X11PasteKeystroke> paste_;
  std::unique_ptr<KeystrokeSimulator> keystrokes_;
  std::unique_ptr<CorrectionLearning> learning_;
  std::unique_ptr<ResultDelivery> delivery_;
  std::unique_ptr<LoggerSessionDiagnostics> sessionDiagnostics_;
  std::unique_ptr<CanberraCueSoundPlayer> cueSounds_;
  std::unique_ptr<FreedesktopUserNotifier> notifier_;
  std::unique_ptr<LogindSleepMonitor> sleepMonitor_;
  std::unique_ptr<TimerQueue> permissionTimers_;
  std::unique_ptr<PermissionManager> permissionManager_;
  std::unique_ptr<DesktopFileMailApplications> mailApplications_;
  std::unique_ptr<PowerModeManager> powerMode_;
  std::unique_ptr<UdevKeyboardDeviceSource> keyboards_;
  std::unique_ptr<BackgroundExecutor> quitExecutor_;
  std::shared_ptr<SessionObservers> sessionObservers_;
  std::unique_ptr<PublishedResult> lastResult_;
  std::unique_ptr<AppState> session_;
  // Shows the lifecycle's snapshots and progress in the session's state; main thread.
  std::unique_ptr<LocalModelLifecyclePresentation> modelPresentation_;
  bool stopped_ = false;
};

}  // namespace murmurel
