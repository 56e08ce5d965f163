/*
 * Runs the application's launch gates in order: test host, crash-run start, processor, installed
 * memory, hotkey wiring, first-launch keyboard detection, updater, and then a background model
 * check that may pause on the setup window's model or permissions page. stage_ records how far
 * launch has got, and main-thread continuations check it before acting. Work that leaves the main
 * thread comes back through ToMain or whileAlive, which hold alive_ only weakly, so nothing
 * reaches a destroyed delegate. startApp sets the crash phase to idle before it starts its
 * collected tasks. applicationWillTerminate runs once: it refuses runtime starts, stops observers
 * and hotkeys, then hands unloading to AppTerminationCleanup under a timeout.
 */
#include "application/app_delegate.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "application/app_termination_cleanup.h"
#include "application/launch_gates.h"
#include "application/setup_window_controller.h"
#include "base/main_executor.h"
#include "base/type_name.h"
#include "base/user_defaults.h"
#include "application/clean_exit_mark.h"
#include "diagnostics/crash_diagnostics_service.h"
#include "diagnostics/environment.h"
#include "diagnostics/logger.h"
#include "diagnostics/native_runtime_state.h"
#include "session/app_state.h"
#include "session/app_state_adapters.h"
#include "session/hotkey_manager.h"
#include "session/keyboard_detector.h"
#include "session/permission_manager.h"
#include "session/virtual_key_code.h"

namespace murmurel {

using Component = Logger::Component;

// Held by the delegate only; callbacks that must not keep it alive hold it weakly.
struct AppDelegate::Alive {
  // Callbacks use this pointer only after locking a weak_ptr to the Alive, and that lock fails
  // once the destructor has reset alive_.
  AppDelegate* delegate;
};

namespace {

// Rethrows to reach what(); anything not derived from std::exception reads as "unknown error".
// Callers pass only a pointer that holds a caught exception.
std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// ops_ is read from the moved collaborators. Nine collaborators are required, and a null one
// throws before any work is done. c_.indicator is not checked; state delivery tolerates it being
// null.
AppDelegate::AppDelegate(const Environment& environment, Collaborators collaborators)
    : environment_(environment),
      c_(std::move(collaborators)),
      ops_(c_.operations),
      alive_(std::make_shared<Alive>(Alive{this})) {
  if (c_.crash == nullptr || c_.session == nullptr || c_.hotkeys == nullptr || c_.permissions == nullptr ||
      c_.keyboards == nullptr || c_.setupWindow == nullptr || c_.scheduler == nullptr || c_.quitExecutor == nullptr ||
      c_.cleanExit == nullptr) {
    throw std::invalid_argument("AppDelegate needs every required collaborator");
  }
}

AppDelegate::~AppDelegate() {
  // Reset comes first, so any posted or subscribed callback that still fires finds the delegate
  // gone while the subscription and observer are being removed.
  alive_.reset();
  if (stateSubscription_) stateSubscription_();
  if (permissionObserver_) c_.permissions->removeObserver(*permissionObserver_);
}

// Runs work on whatever thread invokes the closure, and only if the delegate still exists then.
// Callers that need the main thread post from inside it.
std::function<void()> AppDelegate::whileAlive(std::function<void(AppDelegate&)> work) {
  return [weak = std::weak_ptr<Alive>(alive_), work = std::move(work)] {
    if (auto alive = weak.lock()) work(*alive->delegate);
  };
}

void AppDelegate::postToMain(std::function<void(AppDelegate&)> work) { toMain()(std::move(work)); }

// Carries only the liveness handle and the main executor, so background tasks can hold it without
// keeping the delegate alive.
AppDelegate::ToMain AppDelegate::toMain() const { return ToMain(alive_, environment_.mainExecutor); }

// Liveness is checked when the posted closure runs on the main executor, not when it is posted.
void AppDelegate::ToMain::operator()(std::function<void(AppDelegate&)> work) const {
  main_->post([weak = alive_, work = std::move(work)] {
    if (auto alive = weak.lock()) work(*alive->delegate);
  });
}

// ---- Launch ----

void AppDelegate::applicationDidFinishLaunching() {
  Logger& logger = environment_.logger;
  // 1. A test host wires the hotkey and nothing else.
  if (ops_.environmentVariable && ops_.environmentVariable(kTestHostVariable)) {
    // Only the hotkey is wired here: no crash run, gates, updater or model validation, and stage_
    // stays testHost.
    configureHotkeyCallbacks();
    stage_ = Stage::testHost;
    return;
  }
  // 2-4. A new run for the crash heartbeat, and what the previous one left behind.
  logUncleanExit();
  // 5.
  logger.info(Component::app, "Application launched");
  // 6. The processor gate.
  const bool supported = ops_.isSupportedProcessor ? ops_.isSupportedProcessor() : isAppleSilicon();
  // The refusal page is posted rather than shown inline, and launch stops here with no hotkeys or
  // validation.
  if (!supported) {
    stage_ = Stage::refusedUnsupported;
    postToMain([](AppDelegate& self) { self.c_.setupWindow->show(OnboardingPage::unsupported); });
    return;
  }
  // 7. The memory gate, on the installed memory.
  const std::optional<std::uint64_t> reported =
      ops_.reportedMemoryBytes ? ops_.reportedMemoryBytes() : MemoryGate::reportedMemoryBytes();
  // An unreported size (nullopt) passes the gate; only a known size that MemoryGate::passes
  // rejects refuses the launch.
  if (reported && !MemoryGate::passes(*reported)) {
    logger.log(Logger::Level::warn, Component::app,
               "Insufficient RAM: " + std::to_string(MemoryGate::installedGiB(*reported)) + "GB (requires 16GB)");
    stage_ = Stage::refusedInsufficientMemory;
    postToMain([](AppDelegate& self) { self.c_.setupWindow->show(OnboardingPage::insufficientRAM); });
    return;
  }
  // 8. The hotkey's callbacks, inert until the tap starts.
  configureHotkeyCallbacks();
  // The hotkeys this keyboard gets are chosen before any window can name them: the
  // setup window's pages and the tray window read them from here on.
  detectKeyboardOnFirstLaunch();
  // 9. The updater starts its automatic checks when it is made.
  if (ops_.startUpdater) ops_.startUpdater();
  // 10. The start-up validation goes on by itself.
  checkPermissionsAndStart();
}

void AppDelegate::logUncleanExit() {
  Logger& logger = environment_.logger;
  // A previous run is logged as an unclean exit only when startRun returns an observation of it.
  const std::optional<PreviousRunObservation> previous = c_.crash->startRun();
  logger.info(Component::app, "crash_diagnostics_initialized");
  if (!previous) return;
  // The collector counts the reports of the window around the last heartbeat.
  logger.log(Logger::Level::warn, Component::app, "previous_run_unclean_exit", c_.crash->uncleanExitLogData(*previous));
}

void AppDelegate::checkPermissionsAndStart() {
  // Set before the background task so the main-thread result can tell whether anything moved the
  // stage, such as termination, in the meantime.
  stage_ = Stage::validatingModels;
  c_.scheduler->runInBackground([toMain = toMain(), initialize = ops_.initializeDictation,
                                  readiness = ops_.dictationReadiness](std::stop_token token) {
    if (toMain.delegateGone()) return;
    if (initialize) initialize(token);
    // Without a readiness op, the models count as not ready and the model page opens.
    const bool ready = readiness && readiness().isReady;
    toMain([ready](AppDelegate& self) {
      // A stage other than validatingModels means launch went elsewhere meanwhile, so the result
      // is dropped.
      if (self.stage_ != Stage::validatingModels) return;
      if (ready) {
        self.continueAfterModelsReady();
        return;
      }
      // The model page's end runs the validation again, whoever else set a completion.
      self.stage_ = Stage::waitingForModelPage;
      // The continuation reposts this check, so the model page loops back here until readiness
      // reports true.
      self.c_.setupWindow->setLaunchContinuation(
          self.whileAlive([](AppDelegate& again) { again.postToMain([](AppDelegate& s) { s.checkPermissionsAndStart(); }); }));
      self.c_.setupWindow->show(OnboardingPage::modelDownload);
    });
  });
}

// Permissions are checked again here. When both are granted, the app starts directly; otherwise
// the permissions page's continuation starts it without checking again.
void AppDelegate::continueAfterModelsReady() {
  PermissionManager& permissions = *c_.permissions;
  permissions.checkMicrophonePermission();
  permissions.checkAccessibilityPermission();
  if (permissions.allPermissionsGranted()) {
    startApp();
    return;
  }
  stage_ = Stage::waitingForPermissionsPage;
  c_.setupWindow->setLaunchContinuation(
      whileAlive([](AppDelegate& self) { self.postToMain([](AppDelegate& s) { s.startApp(); }); }));
  c_.setupWindow->show(OnboardingPage::permissions);
}

void AppDelegate::startApp() {
  // A continuation that arrives after quit does nothing. startApp can run more than once (the
  // troubleshoot page's continuation), so the observation setups below guard against doubling.
  if (stage_ == Stage::terminated) return;
  stage_ = Stage::running;
  // What starts work elsewhere is started only after the run phase is idle (step 9),
  // so that the phase is written before any of it runs.
  std::vector<std::function<void()>> starts;
  // 1.
  if (ops_.sendPendingLogs) ops_.sendPendingLogs();
  // 2. History older than seven days goes.
  if (ops_.pruneHistory) {
    // Capturing this is sound here because the starts all run before startApp returns.
    starts.push_back([this] { c_.scheduler->runInBackground([prune = ops_.pruneHistory](std::stop_token) { prune(); }); });
  }
  // 3.
  if (ops_.startPowerModeMonitoring) starts.push_back(ops_.startPowerModeMonitoring);
  // 4 ran at launch, before the setup window could open. 5-6.
  setupStateObservation();
  setupPermissionObservation();
  // 7. "Native runtime ready", whatever the state.
  starts.push_back([this] {
    c_.scheduler->runInBackground([toMain = toMain(), initialize = ops_.initializeDictation,
                                    readiness = ops_.dictationReadiness,
                                    runtimeHealth = ops_.nativeRuntimeHealth](std::stop_token token) {
      if (toMain.delegateGone()) return;
      if (initialize) initialize(token);
      const DictationReadiness flags = readiness ? readiness() : DictationReadiness{};
      const NativeRuntimeHealth health = runtimeHealth ? runtimeHealth() : NativeRuntimeHealth{};
      toMain([flags, health](AppDelegate& self) {
        self.environment_.logger.info(Component::service, "Native runtime ready",
                                      nlohmann::json{{"native_runtime_state", toString(health.state)},
                                                     {"whisper_loaded", flags.whisperLoaded},
                                                     {"polish_available", flags.llmAvailable},
                                                     {"worker_restart_count", health.workerRestartCount}});
      });
    });
  });
  // 8. The permission flags, the microphone's warm-up and the hotkey's tap.
  starts.push_back([this] {
    // Posted, so the permission checks and the tap start run after startApp has returned.
    postToMain([](AppDelegate& self) {
      PermissionManager& permissions = *self.c_.permissions;
      permissions.checkMicrophonePermission();
      permissions.checkAccessibilityPermission();
      const bool microphone = permissions.microphoneState() == MicrophonePermissionState::granted;
      self.c_.session->setHasMicrophonePermission(microphone);
      self.c_.session->setHasAccessibilityPermission(permissions.accessibilityState() ==
                                                     AccessibilityPermissionState::granted);
      // With no microphone grant or no warm-up op, the tap starts at once.
      if (!microphone || !self.ops_.prepareAudio) {
        self.handleAccessibilityPermission();
        return;
      }
      // The warm-up blocks; the tap starts once it is over, as it would after an await.
      self.c_.scheduler->runInBackground([toMain = self.toMain(), prepare = self.ops_.prepareAudio](
                                             std::stop_token token) {
        // The failure is carried back to the main thread and logged there; the tap still starts
        // after a failed warm-up.
        std::exception_ptr failure;
        try {
          prepare(token);
        } catch (...) {
          failure = std::current_exception();
        }
        toMain([failure](AppDelegate& s) {
          if (failure) {
            s.environment_.logger.log(Logger::Level::error, Component::audio, "Failed to pre-warm audio",
                                      errorText(failure), nlohmann::json::object());
          }
          s.handleAccessibilityPermission();
        });
      });
    });
  });
  // 9.
  c_.crash->updatePhase(CrashRunPhase::idle);
  // Each start runs in the order it was added, all after the idle phase is written.
  for (auto& start : starts) start();
}

// ---- Wiring ----

void AppDelegate::configureHotkeyCallbacks() { connectHotkeysToSession(*c_.hotkeys, *c_.session); }

void AppDelegate::setupPermissionObservation() {
  // Replacing any earlier observer keeps a single one across repeated startApp calls.
  if (permissionObserver_) c_.permissions->removeObserver(*permissionObserver_);
  permissionObserver_ = c_.permissions->observeStateChangedNotification(whileAlive([](AppDelegate& self) {
    // Notifications are reposted to the main thread and handle accessibility before the
    // microphone.
    self.postToMain([](AppDelegate& s) {
      s.handleAccessibilityPermission();
      s.handleMicrophonePermission();
    });
  }));
}

// Sets the session's microphone flag. Audio is prepared in the background only when the permission
// is granted, prepareAudio exists, and isAudioPrepared is absent or reports false. The outcome is
// logged on the main thread.
void AppDelegate::handleMicrophonePermission() {
  const bool granted = c_.permissions->microphoneState() == MicrophonePermissionState::granted;
  c_.session->setHasMicrophonePermission(granted);
  if (!granted || !ops_.prepareAudio) return;
  if (ops_.isAudioPrepared && ops_.isAudioPrepared()) return;
  c_.scheduler->runInBackground(
      [toMain = toMain(), prepare = ops_.prepareAudio](std::stop_token token) {
        std::exception_ptr failure;
        try {
          prepare(token);
        } catch (...) {
          failure = std::current_exception();
        }
        toMain([failure](AppDelegate& self) {
          Logger& logger = self.environment_.logger;
          if (failure) {
            logger.log(Logger::Level::error, Component::audio, "Failed to prepare audio after late mic grant",
                       errorText(failure), nlohmann::json::object());
          } else {
            logger.info(Component::audio, "Audio capture prepared after late mic grant");
          }
        });
      });
}

void AppDelegate::handleAccessibilityPermission() {
  Logger& logger = environment_.logger;
  switch (c_.permissions->accessibilityState()) {
    case AccessibilityPermissionState::unknown:
    case AccessibilityPermissionState::notDetermined:
    case AccessibilityPermissionState::denied:
      c_.session->setHasAccessibilityPermission(false);
      return;
    case AccessibilityPermissionState::granted:
      // A true result means the tap started, and only then does the session get accessibility.
      if (c_.hotkeys->start()) {
        logger.info(Component::hotkey, "HotkeyManager started successfully");
        c_.session->setHasAccessibilityPermission(true);
        return;
      }
      logger.log(Logger::Level::error, Component::hotkey, "HotkeyManager failed to start despite granted permission");
      c_.session->setHasAccessibilityPermission(false);
      // The troubleshoot page's continuation reruns all of startApp, including every start step,
      // not just the tap.
      c_.setupWindow->setLaunchContinuation(
          whileAlive([](AppDelegate& self) { self.postToMain([](AppDelegate& s) { s.startApp(); }); }));
      c_.setupWindow->show(OnboardingPage::troubleshoot);
      return;
    // This case gets no troubleshoot page, only a warning and the flag cleared.
    case AccessibilityPermissionState::grantedButEventTapFailed:
      logger.log(Logger::Level::warn, Component::hotkey, "Accessibility granted but event tap failed - needs restart");
      c_.session->setHasAccessibilityPermission(false);
      return;
  }
}

void AppDelegate::setupStateObservation() {
  // Subscribes at most once, and not at all without observeSessionChanges.
  if (stateSubscription_ || !ops_.observeSessionChanges) return;
  auto deliver = [](AppDelegate& self) {
    const DictationState& state = self.c_.session->state();
    // Consecutive equal states are delivered once. The state is recorded even when there is no
    // indicator to show it.
    if (self.deliveredState_ && *self.deliveredState_ == state) return;
    self.deliveredState_ = state;
    if (self.c_.indicator == nullptr) return;
    if (state.kind == DictationState::Kind::idle) {
      self.c_.indicator->hide();
    } else {
      self.c_.indicator->show(state);
    }
  };
  // The current value first, then every change, in order on the main thread.
  deliver(*this);
  // The subscription callback is wrapped so changes that arrive after destruction are ignored.
  stateSubscription_ = ops_.observeSessionChanges(whileAlive(deliver));
}

// Runs only until kHasDetectedKeyboard is stored as true, which this method does at its end. An
// Apple keyboard gets "fn" for both modifiers; any other gets "control" and "control+option". The
// hands-free key is always kVirtualKeySpace.
void AppDelegate::detectKeyboardOnFirstLaunch() {
  UserDefaults& defaults = environment_.userDefaults;
  if (defaults.value(settings::kHasDetectedKeyboard)) return;
  Logger& logger = environment_.logger;
  const auto hotkeyKeyboard = KeyboardDetector::detect(*c_.keyboards, logger);
  const auto handsFreeKeyboard = KeyboardDetector::detect(*c_.keyboards, logger);
  const std::string modifier = KeyboardDetector::isApple(hotkeyKeyboard) ? "fn" : "control";
  const std::string handsFreeModifier = KeyboardDetector::isApple(handsFreeKeyboard) ? "fn" : "control+option";
  defaults.set(settings::kHotkeyModifier.key, modifier);
  defaults.set(settings::kHandsFreeModifier.key, handsFreeModifier);
  defaults.set(settings::kHandsFreeKeyCode.key, static_cast<std::int64_t>(kVirtualKeySpace));
  defaults.set(settings::kHasDetectedKeyboard.key, true);
  logger.info(Component::hotkey, "First-launch keyboard detection",
              nlohmann::json{{"modifier", modifier}, {std::string(settings::kHandsFreeModifier.key), handsFreeModifier}});
}

// ---- Quit ----

void AppDelegate::beginTermination() {
  // Without the refuseRuntimeStarts op, this does nothing.
  if (ops_.refuseRuntimeStarts) ops_.refuseRuntimeStarts();
}

void AppDelegate::applicationWillTerminate() {
  // Repeated calls return here, so the shutdown runs once.
  if (stage_ == Stage::terminated) return;
  stage_ = Stage::terminated;
  // First, before anything is stopped or written: a launch still activating the models
  // meanwhile would otherwise start a worker that the shutdown below must wait for.
  beginTermination();
  Logger& logger = environment_.logger;
  // Polling and the observer stop before the hotkey tap, so a late permission change cannot
  // restart the tap.
  c_.permissions->stopPolling();
  if (permissionObserver_) c_.permissions->removeObserver(*permissionObserver_);
  c_.hotkeys->stop();
  if (ops_.stopPowerModeMonitoring) {
    // Power-mode monitoring is stopped on the main executor, while audio teardown below runs on
    // the calling thread.
    environment_.mainExecutor.post([stop = ops_.stopPowerModeMonitoring] { stop(); });
  }
  if (ops_.teardownAudio) ops_.teardownAudio();
  // The crash phase is set to terminating before the cleanup begins.
  c_.crash->updatePhase(CrashRunPhase::terminating);

  AppTerminationCleanup::Actions actions;
  // An absent unload op makes the unload step do nothing.
  actions.unload = [unload = ops_.unloadDictation](std::stop_token token) {
    if (unload) unload(std::move(token));
  };
  // Reports to the clean-exit mark whether the cleanup finished, as AppTerminationCleanup passes
  // it.
  actions.finish = [cleanExit = c_.cleanExit](bool completed) { cleanExit->quitFinished(completed); };
  actions.logTimeout = [&logger] { logger.log(Logger::Level::warn, Component::app, "native_runtime_shutdown_timeout"); };
  // The unload runs under c_.terminationTimeout, measured with the monotonic clock, on the quit
  // executor. logTimeout covers a timeout, and finish covers the outcome.
  AppTerminationCleanup::run(c_.terminationTimeout, environment_.monotonicClock, *c_.quitExecutor, std::move(actions));
}

std::string_view toString(AppDelegate::Stage stage) {
  switch (stage) {
    case AppDelegate::Stage::notLaunched: return "notLaunched";
    case AppDelegate::Stage::testHost: return "testHost";
    case AppDelegate::Stage::refusedUnsupported: return "refusedUnsupported";
    case AppDelegate::Stage::refusedInsufficientMemory: return "refusedInsufficientMemory";
    case AppDelegate::Stage::validatingModels: return "validatingModels";
    case AppDelegate::Stage::waitingForModelPage: return "waitingForModelPage";
    case AppDelegate::Stage::waitingForPermissionsPage: return "waitingForPermissionsPage";
    case AppDelegate::Stage::running: return "running";
    case AppDelegate::Stage::terminated: return "terminated";
  }
  // Reached only for a value outside the enum's cases.
  return "notLaunched";
}

}  // namespace murmurel
