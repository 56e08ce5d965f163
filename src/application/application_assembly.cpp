#include "application/application_assembly.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>

#include "base/background_executor.h"
#include "base/cancellation.h"
#include "diagnostics/crash_diagnostics_service.h"
#include "diagnostics/environment.h"
#include "dictation/dictation_service.h"
#include "local_model/lifecycle/local_model_lifecycle_bootstrap.h"
#include "local_model/lifecycle/local_model_lifecycle_presentation.h"
#include "local_model/lifecycle/local_model_lifecycle_system.h"
#include "local_model/repository/local_model_legacy_artifact_locations.h"
#include "native_runtime/native_runtime_coordinator.h"
#include "application/launch_gates.h"
#include "base/timer_queue.h"
#include "diagnostics/log_submitter.h"
#include "platform/linux/atspi_text_field_accessibility.h"
#include "platform/linux/canberra_cue_sound_player.h"
#include "platform/linux/default_permission_checker.h"
#include "platform/linux/desktop_file_mail_applications.h"
#include "platform/linux/fd_reactor.h"
#include "platform/linux/session_bus_services.h"
#include "platform/linux/udev_keyboard_device_source.h"
#include "platform/linux/linux_diagnostics.h"
#include "platform/linux/pulse_audio_input_system.h"
#include "platform/linux/x11_frontmost_application_source.h"
#include "platform/linux/x11_hotkey_event_tap.h"
#include "platform/linux/x11_paste_keystroke.h"
#include "platform/linux/x11_synthetic_keyboard.h"
#include "session/app_state.h"
#include "session/app_state_adapters.h"
#include "session/audio_capture.h"
#include "session/config_manager.h"
#include "session/config_manager_dictation_vocabulary.h"
#include "session/correction_learner.h"
#include "session/history_manager.h"
#include "session/hotkey_manager.h"
#include "session/keystroke_simulator.h"
#include "session/permission_manager.h"
#include "session/power_mode_manager.h"
#include "session/result_delivery.h"

namespace murmurel {
namespace {

// How long one recording may run, in seconds.
constexpr double kMaxRecordingDuration = 600.0;

// The variable that moves the polish model's derived cache. kept: a cache placed elsewhere
// by it is never cleared.
constexpr std::string_view kPolishCacheVariable = "MURMUREL_LITERT_CACHE_DIR";

}  // namespace

// Every observer of the session's changes; touched on the main thread only.
struct ApplicationAssembly::SessionObservers {
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> observers;

  void notify() {
    // An observer may subscribe or unsubscribe while it is told.
    for (const auto& [id, observer] : std::map(observers)) {
      if (observers.contains(id)) observer();
    }
  }
};

// Download progress goes to the presentation, which exists only once the session does;
// the relay calls this on the main thread.
class ApplicationAssembly::ModelProgressForwarder final : public LocalModelProgressPresenting {
 public:
  LocalModelLifecyclePresentation* presentation = nullptr;

  void beginProgress(const Uuid& operationID) override {
    if (presentation != nullptr) presentation->beginProgress(operationID);
  }
  void publishProgress(const Uuid& operationID, LocalModelArtifactKind kind, const LocalModelArtifactTransfer& transfer,
                       double timestamp) override {
    if (presentation != nullptr) presentation->publishProgress(operationID, kind, transfer, timestamp);
  }
};

ApplicationAssembly::ApplicationAssembly(const Environment& environment, Parts parts)
    : environment_(environment), parts_(std::move(parts)) {
  if (parts_.clipboard == nullptr) throw std::invalid_argument("ApplicationAssembly needs the clipboard");
  const Environment& env = environment_;
  Logger& logger = env.logger;
  // The X display of the hotkey, the keys, the paste and the permission probes.
  const std::string displayName =
      parts_.displayName.empty() ? variableValue(env.variables, "DISPLAY").value_or("") : parts_.displayName;

  // ---- Diagnostics and the stores, in the application's folder ----
  reactor_ = std::make_unique<FdReactor>("desktop-watch");
  diagnostics_ = std::make_unique<LinuxDiagnostics>(env, *reactor_, parts_.runRecord);
  vocabularyStore_ = std::make_unique<ConfigManager>(env.fileSystem, env.wallClock, logger,
                                                     ConfigManager::Options{env.paths.appSupportFolder});
  vocabulary_ = std::make_unique<ConfigManagerDictationVocabulary>(*vocabularyStore_);
  history_ = std::make_unique<HistoryManager>(env.fileSystem, env.wallClock, logger,
                                              HistoryManager::Options{env.paths.appSupportFolder});
  PermissionCheckerProtocol* permissions = parts_.permissions;
  if (permissions == nullptr) {
    DefaultPermissionChecker::Options options;
    options.displayName = displayName;
    options.pulseServer = parts_.pulseServer;
    options.sessionBusAddress = variableValue(env.variables, "DBUS_SESSION_BUS_ADDRESS").value_or("");
    defaultPermissions_ = std::make_unique<DefaultPermissionChecker>(std::move(options));
    permissions = defaultPermissions_.get();
  }

  // ---- The worker process and the dictation service ----
  // The worker runs with the application's variables: its folders are the same.
  if (!parts_.worker.environment) parts_.worker.environment = env.variables;
  // One refusal of starts for the coordinator and every spawn of a worker, closed from
  // the quit's first step or the moment a signal asked for the quit, whichever is first.
  runtimeStartGate_ = std::make_shared<NativeRuntimeStartGate>(parts_.quitSignalled);
  parts_.worker.mayStartWorker = [gate = runtimeStartGate_] { return !gate->isClosed(); };
  workerTransports_ = std::make_unique<NativeWorkerProcessTransportFactory>(logger, env.taskPool, parts_.worker);
  coordinator_ = NativeRuntimeCoordinator::makeForApplication(workerTransports_->transportFactory(),
                                                              diagnostics_->heartbeat(), logger, env.taskPool,
                                                              env.monotonicClock, runtimeStartGate_);

  // ---- The model lifecycle: the one way to the local models ----
  modelLifecycle_ = parts_.modelLifecycle;
  if (modelLifecycle_ == nullptr) {
    modelProgress_ = std::make_unique<ModelProgressForwarder>();
    CurlModelFileDownloadProvider::Options downloads = parts_.modelDownloads;
    if (downloads.downloadFolder.empty()) downloads.downloadFolder = env.paths.appSupportFolder / "ModelDownloads";
    modelDownloads_ = std::make_unique<CurlModelFileDownloadProvider>(std::move(downloads), env.fileSystem, logger,
                                                                      env.monotonicClock);
    // What downloads of an earlier run left when it was killed (up to a model's size
    // each) goes at launch, not only once the user downloads again.
    modelDownloads_->removeLeftoverDownloads();
    modelBackground_ = std::make_unique<BackgroundExecutor>(env.taskPool, "model-runtime");
    LocalModelCacheInvalidator::Environment variables;
    if (const std::optional<std::string> cacheFolder = variableValue(env.variables, kPolishCacheVariable)) {
      variables.emplace(std::string(kPolishCacheVariable), *cacheFolder);
    }
    auto clock = std::make_shared<ContinuousLocalModelLifecycleClock>(env.continuousClock);
    auto context = std::make_shared<LocalModelLifecycleBootstrapContext>(
        LocalModelLifecycleBootstrapContext{.fileSystem = env.fileSystem,
                                            .logger = logger,
                                            .taskPool = env.taskPool,
                                            .runtime = *coordinator_,
                                            .background = *modelBackground_,
                                            .paths = env.paths,
                                            .legacyFolders = LocalModelLegacyFolders::of(env.paths),
                                            .environment = std::move(variables),
                                            .catalog = parts_.modelCatalog,
                                            .downloader = nullptr,
                                            .progress = {},
                                            .clock = clock,
                                            .downloadProvider = modelDownloads_.get(),
                                            .retryDelay = {},
                                            .mainExecutor = &env.mainExecutor,
                                            .progressPresentation = modelProgress_.get(),
                                            .uptime = &env.monotonicClock,
                                            .afterFullHash = parts_.afterModelFullHash});
    auto released = std::make_shared<std::promise<void>>();
    modelReferencesReleased_ = released->get_future();
    modelReferencesHeld_ = std::shared_ptr<void>(nullptr, [released](void*) { released->set_value(); });
    context->referencesHeld = modelReferencesHeld_;
    modelBootstrap_ = context;
    lifecycleSystem_ = std::make_unique<LocalModelLifecycleSystem>(
        LocalModelLifecycleSystem::standard(context, env.wallClock, clock, &env.mainExecutor,
                                            [this](const LocalModelLifecycleSnapshot& snapshot) {
                                              publishModelSnapshot(snapshot);
                                            }),
        env.taskPool, logger);
    modelLifecycle_ = lifecycleSystem_.get();
  }
  modelActions_ = std::make_unique<BackgroundExecutor>(env.taskPool, "model-action");
  dictation_ = std::make_unique<DictationService>(
      env, DictationService::Collaborators{.nativeRuntime = coordinator_.get(),
                                           .modelLifecycle = modelLifecycle_,
                                           .vocabulary = vocabulary_.get(),
                                           .publishLifecycleSnapshot = {},
                                           .localeId = parts_.localeId,
                                           .environment = {}});
  backend_ = std::make_unique<DictationServiceSessionBackend>(*dictation_, *modelLifecycle_);

  // ---- The microphone and the hotkey ----
  audioSystem_ = std::make_unique<PulseAudioInputSystem>(PulseAudioInputSystem::Options{parts_.pulseServer});
  capture_ = std::make_unique<AudioCapture>(logger, env.wallClock, env.taskPool,
                                            AudioCapture::Options{audioSystem_.get(), kMaxRecordingDuration});
  audioInput_ = std::make_unique<AudioCaptureSessionInput>(*capture_);
  tap_ = std::make_unique<X11HotkeyEventTap>(logger, X11HotkeyEventTap::Options{displayName});
  hotkeys_ = std::make_unique<HotkeyManager>(env, HotkeyManager::Options{tap_.get()});
  scheduler_ = std::make_unique<ThreadSessionScheduler>(env.taskPool, env.monotonicClock);

  // ---- The result delivery: clipboard, paste, learning and history ----
  frontmost_ = std::make_unique<X11FrontmostApplicationSource>(
      logger, *reactor_, X11FrontmostApplicationSource::Options{displayName});
  accessibility_ = std::make_unique<AtspiTextFieldAccessibility>(frontmost_.get());
  keyboard_ = std::make_unique<X11SyntheticKeyboard>(displayName);
  paste_ = std::make_unique<X11PasteKeystroke>(*keyboard_, frontmost_.get());
  keystrokes_ = std::make_unique<KeystrokeSimulator>(
      logger, KeystrokeSimulator::Collaborators{parts_.clipboard, paste_.get(), permissions, scheduler_.get(),
                                                &env.mainExecutor, parts_.primarySelection, &env.monotonicClock});
  learning_ =
      std::make_unique<CorrectionLearning>(logger, env.taskPool, env.monotonicClock, env.wallClock,
                                           CorrectionLearning::Options{accessibility_.get(), vocabularyStore_.get()});
  historyWriters_ = std::make_unique<BackgroundExecutor>(env.taskPool, "history-writer");
  ResultDelivery::Collaborators delivery;
  lastResult_ = std::make_unique<PublishedResult>();
  delivery.publish = [this](const PublishedResult& result) {
    *lastResult_ = result;
    if (sessionObservers_) sessionObservers_->notify();
  };
  delivery.keystrokes = keystrokes_.get();
  delivery.accessibility = accessibility_.get();
  delivery.clipboard = parts_.clipboard;
  delivery.addHistoryEntry = [writers = historyWriters_.get(),
                              history = history_.get()](const ProcessingResult& result) {
    writers->start(
        [history, result] { history->addEntry(result.text, result.rawText, result.language, result.llmPolished); });
  };
  delivery.startCorrectionLearning =
      [learning = learning_.get()](std::string text, std::shared_ptr<AccessibleTextField> field, std::int64_t offset) {
        learning->start(std::move(text), std::move(field), offset);
      };
  delivery_ = std::make_unique<ResultDelivery>(logger, std::move(delivery));

  // ---- The desktop around the session: cues, notifications, sleep, permissions, mail ----
  cueSounds_ = std::make_unique<CanberraCueSoundPlayer>(logger, env.taskPool);
  notifier_ = std::make_unique<FreedesktopUserNotifier>(logger, env.taskPool, parts_.sessionBusAddress);
  sleepMonitor_ = std::make_unique<LogindSleepMonitor>(logger, *reactor_, parts_.systemBusAddress);
  permissionTimers_ = std::make_unique<TimerQueue>(env.taskPool, env.monotonicClock, "com.murmurel.permission-poll");
  permissionManager_ = std::make_unique<PermissionManager>(
      logger, PermissionManager::Options{permissions, &env.mainExecutor, permissionTimers_.get(), {},
                                         env.paths.temporaryFolder});
  mailApplications_ =
      std::make_unique<DesktopFileMailApplications>(logger, DesktopFileMailApplications::Options{env.paths.dataFolders});
  keyboards_ = std::make_unique<UdevKeyboardDeviceSource>();
  quitExecutor_ = std::make_unique<BackgroundExecutor>(environment_.taskPool, "shutdown");
  sessionObservers_ = std::make_shared<SessionObservers>();

  // ---- The session ----
  sessionDiagnostics_ = std::make_unique<LoggerSessionDiagnostics>(logger, diagnostics_->heartbeat());
  AppState::Collaborators session;
  session.sounds = cueSounds_.get();
  session.notifier = notifier_.get();
  session.sleepMonitor = sleepMonitor_.get();
  session.changed = [observers = sessionObservers_] { observers->notify(); };
  session.scheduler = scheduler_.get();
  session.audio = audioInput_.get();
  session.backend = backend_.get();
  session.diagnostics = sessionDiagnostics_.get();
  session.permissions = permissions;
  session.setRecordingActive = [hotkeys = hotkeys_.get()](bool active) { hotkeys->setRecordingActive(active); };
  session.afterHotkeyEvents = [hotkeys = hotkeys_.get()](std::function<void()> then) {
    hotkeys->afterEventsSoFar(std::move(then));
  };
  session.applyResult = [delivery = delivery_.get()](const ProcessingResult& result, std::function<void()> done) {
    delivery->applyResult(result, std::move(done));
  };
  session_ = std::make_unique<AppState>(env, std::move(session));
  connectHotkeysToSession(*hotkeys_, *session_);
  powerMode_ = std::make_unique<PowerModeManager>(
      logger, env.taskPool, PowerModeManager::Options{frontmost_.get(), mailApplications_.get(), &env.mainExecutor,
                                        [session = session_.get()](PowerMode mode) { session->setCurrentPowerMode(mode); }});
  if (lifecycleSystem_) {
    modelPresentation_ = std::make_unique<LocalModelLifecyclePresentation>(*session_, logger, parts_.modelCatalog);
    modelProgress_->presentation = modelPresentation_.get();
  }
}

std::function<void()> ApplicationAssembly::observeSessionChanges(std::function<void()> observer) {
  const std::uint64_t id = sessionObservers_->nextId++;
  sessionObservers_->observers.emplace(id, std::move(observer));
  return [weak = std::weak_ptr<SessionObservers>(sessionObservers_), id] {
    if (auto observers = weak.lock()) observers->observers.erase(id);
  };
}

std::unique_ptr<AppDelegate> ApplicationAssembly::makeAppDelegate(ShellParts shell) {
  AppDelegate::Operations ops;
  ops.initializeDictation = [dictation = dictation_.get()](std::stop_token token) { dictation->initialize(token); };
  ops.dictationReadiness = [dictation = dictation_.get()] {
    return AppDelegate::DictationReadiness{dictation->isReady(), dictation->whisperLoaded(), dictation->llmAvailable()};
  };
  ops.nativeRuntimeHealth = [coordinator = coordinator_.get()] { return coordinator->lastHealth(); };
  ops.refuseRuntimeStarts = [coordinator = coordinator_.get()] { coordinator->refuseStartsForGood(); };
  ops.unloadDictation = [dictation = dictation_.get()](std::stop_token token) { dictation->unload(token); };
  ops.prepareAudio = [capture = capture_.get()](std::stop_token token) { capture->prepare(token); };
  ops.isAudioPrepared = [capture = capture_.get()] { return capture->isPrepared(); };
  ops.teardownAudio = [capture = capture_.get()] { capture->teardown(); };
  ops.sendPendingLogs = [diagnostics = diagnostics_.get()] { diagnostics->submitter().sendPendingLogs(); };
  ops.pruneHistory = [history = history_.get()] { history->pruneOldEntries(); };
  ops.startPowerModeMonitoring = [powerMode = powerMode_.get()] { powerMode->startMonitoring(); };
  ops.stopPowerModeMonitoring = [powerMode = powerMode_.get()] { powerMode->stopMonitoring(); };
  ops.startUpdater = std::move(shell.startUpdater);
  ops.observeSessionChanges = [this](std::function<void()> observer) {
    return observeSessionChanges(std::move(observer));
  };
  ops.isSupportedProcessor = [] { return isAppleSilicon(); };
  ops.reportedMemoryBytes = [] { return MemoryGate::reportedMemoryBytes(); };
  ops.environmentVariable = [variables = environment_.variables](const char* name) {
    return variableValue(variables, name);
  };

  AppDelegate::Collaborators collaborators;
  collaborators.crash = &diagnostics_->heartbeat();
  collaborators.session = session_.get();
  collaborators.hotkeys = hotkeys_.get();
  collaborators.permissions = permissionManager_.get();
  collaborators.keyboards = keyboards_.get();
  collaborators.setupWindow = shell.setupWindow;
  collaborators.scheduler = scheduler_.get();
  collaborators.quitExecutor = quitExecutor_.get();
  collaborators.cleanExit = shell.cleanExit;
  collaborators.indicator = shell.indicator;
  collaborators.operations = std::move(ops);
  return std::make_unique<AppDelegate>(environment_, std::move(collaborators));
}

ApplicationAssembly::~ApplicationAssembly() { stop(); }

FrontmostApplicationSource& ApplicationAssembly::frontmostApplications() { return *frontmost_; }

bool ApplicationAssembly::start() {
  diagnostics_->heartbeat().startRun();
  dictation_->initialize({});
  session_->setServiceReady(dictation_->isReady());
  capture_->prepare({});
  return hotkeys_->start();
}

void ApplicationAssembly::waitForHistoryWrites() { historyWriters_->waitUntilIdle(); }

std::optional<Clock::Duration> ApplicationAssembly::pasteTimeLeftBeforeQuit() {
  if (stopped_) return std::nullopt;
  return keystrokes_->timeLeftBeforeQuit();
}

void ApplicationAssembly::publishModelSnapshot(const LocalModelLifecycleSnapshot& snapshot) {
  // The windows show it, and the dictation service takes its readiness from it: an
  // install or repair the setup window ran reaches the service this way.
  if (modelPresentation_) modelPresentation_->publish(snapshot);
  if (dictation_) dictation_->applyLifecycleSnapshot(snapshot, "model_lifecycle");
}

void ApplicationAssembly::takeModelPrimaryAction() {
  if (stopped_) return;
  modelActions_->start([lifecycle = modelLifecycle_](std::stop_token token) {
    try {
      lifecycle->performPrimaryAction(std::move(token));
    } catch (const CancellationError&) {
      // The application is going away; the operation itself is stopped with the lifecycle.
    }
  });
}

void ApplicationAssembly::waitForModelActions() { modelActions_->waitUntilIdle(); }

void ApplicationAssembly::stop() {
  if (stopped_) return;
  stopped_ = true;
  // The quit has stopped both already when it ran: only what still runs is stopped, so
  // the log says each stop once.
  if (hotkeys_->isStarted()) hotkeys_->stop();
  // The clipboard the Qt application hands to the desktop's clipboard manager as it ends
  // is the user's, not a dictation that a paste still waits to take back.
  keystrokes_->restoreBeforeQuit();
  // What the model lifecycle shows lives in the session's state: both go first. (Both
  // are touched on the main thread only, where stop() runs.)
  if (modelProgress_) modelProgress_->presentation = nullptr;
  modelPresentation_.reset();
  if (permissionManager_->isPolling()) permissionManager_->stopPolling();
  powerMode_.reset();
  permissionManager_.reset();
  session_.reset();
  scheduler_.reset();
  learning_.reset();  // stops every learner and waits for its queue
  // A paste that waited for its restore ends nothing: it was restored above.
  delivery_.reset();
  keystrokes_.reset();
  historyWriters_->waitUntilIdle();
  hotkeys_.reset();
  tap_.reset();
  capture_.reset();
  audioSystem_.reset();
  // An unload the quit stopped waiting for still uses the service.
  quitExecutor_->waitUntilIdle();
  modelActions_->requestStop();
  modelActions_->waitUntilIdle();
  dictation_.reset();
  // The lifecycle's operations and its engines talk to the worker: they go before it.
  lifecycleSystem_.reset();
  // The hold owns no object: whether there is one to wait for is the future's to say.
  if (modelReferencesReleased_.valid()) {
    modelReferencesHeld_.reset();
    // An abandoned phase ends on its stop token or its own deadline; a quit waits for it
    // rather than pull the coordinator from under it.
    if (modelReferencesReleased_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      environment_.logger.log(Logger::Level::warn, Logger::Component::app, "Model lifecycle work still running at shutdown");
      modelReferencesReleased_.wait();
    }
  }
  coordinator_.reset();
  workerTransports_->waitUntilAllClosed();
}

}  // namespace murmurel
