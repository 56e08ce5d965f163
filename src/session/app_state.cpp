/*
 * Drives one dictation at a time from hotkey events to a finished or abandoned session. A hold
 * press first becomes a pending hold that may start capture early; after a delay it goes through
 * admission, which acquires a dictation lease in the background. When the lease arrives, capture,
 * the eager transcription probe and, for hands-free, timers and a sleep observer start. A stop
 * hands the recording to the backend, and endSession closes diagnostics and releases the lease.
 * Blocking work goes through runThenOnMain, and every deferred callback checks the shared alive_
 * pointer, which the destructor nulls.
 */
#include "session/app_state.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/absolute_time.h"
#include "base/user_defaults.h"
#include "diagnostics/environment.h"
#include "diagnostics/logger.h"
#include "dictation/dictation_service_error.h"
#include "session/hotkey_display_names.h"
#include "session/permission_checker.h"

namespace murmurel {

namespace {

using Component = Logger::Component;
using Level = Logger::Level;

// What the capture holds so far, in milliseconds at its device rate; 0 without a rate.
std::int64_t capturedMilliseconds(SessionAudioInput& audio) {
  const double rate = audio.deviceSampleRate();
  const std::int64_t samples = audio.recordedSampleCount();
  // Rounded to the nearest millisecond: 24000 samples at 48000 Hz give 500 ms. A rate of zero or
  // below gives 0 and is never divided by.
  return rate > 0 ? static_cast<std::int64_t>(std::round(static_cast<double>(samples) / rate * 1000.0))
                  : std::int64_t{0};
}

}  // namespace

// One running eager probe. Its stop source is checked by both the poll timer and the background
// snapshot work, and cancelTick disarms the pending poll. The session, power mode and permit are
// fixed when the probe starts and passed with each snapshot.
struct AppState::EagerProbe {
  std::stop_source stop;
  std::string sessionId;
  PowerMode powerMode;
  std::optional<LocalModelDictationPermit> permit;
  std::function<void()> cancelTick;
};

// Any trigger other than indicator is logged as "keyboard".
std::string_view toString(AppState::CancelTrigger trigger) {
  return trigger == AppState::CancelTrigger::indicator ? "indicator" : "keyboard";
}

// alive_ holds a pointer to this object; callbacks keep only weak copies of it, so they can tell
// whether the object is still there.
AppState::AppState(const Environment& environment, Collaborators collaborators)
    : c_(std::move(collaborators)),
      mainExecutor_(environment.mainExecutor),
      logger_(environment.logger),
      defaults_(environment.userDefaults),
      wallClock_(environment.wallClock),
      alive_(std::make_shared<AppState*>(this)) {
  sessionStartWallTime_ = wallNow();
}

// Nulling alive_ first makes every callback already posted, which locks it and finds nullptr, do
// nothing.
AppState::~AppState() {
  *alive_ = nullptr;
  if (pendingHold_ && pendingHold_->cancelTimer) pendingHold_->cancelTimer();
  if (eagerTranscriptionTask_) {
    eagerTranscriptionTask_->stop.request_stop();
    if (eagerTranscriptionTask_->cancelTick) eagerTranscriptionTask_->cancelTick();
  }
  cancelHandsFreeTimers();
  removeSystemSleepObserver();
}

SystemTime AppState::wallNow() const { return WallClock::toTimePoint(wallClock_.now()); }

void AppState::setState(DictationState next) {
  // Setting an equal state neither announces a change nor touches the recording flag.
  if (next == state_) return;
  state_ = std::move(next);
  if (c_.setRecordingActive) c_.setRecordingActive(state_.kind == DictationState::Kind::recording);
  announceChange();
}

void AppState::setHandsFreeActive(bool active) { update(isHandsFreeActive_, active); }

void AppState::checkPermissions() {
  // With no permission checker, both permissions end up false.
  bool microphone = false;
  bool accessibility = false;
  if (c_.permissions != nullptr) {
    // A check that could not be made keeps the value it had: no answer is no refusal.
    const MicrophoneAuthorizationStatus status = c_.permissions->microphoneAuthorizationStatus().status;
    microphone = status == MicrophoneAuthorizationStatus::other ? hasMicrophonePermission_
                                                                : status == MicrophoneAuthorizationStatus::authorized;
    const AccessibilityTrust trust = c_.permissions->accessibilityTrust(false);
    // An undetermined trust answer keeps the previous value, as an "other" microphone status does
    // above.
    accessibility = trust.undetermined ? hasAccessibilityPermission_ : trust.trusted;
  }
  update(hasMicrophonePermission_, microphone);
  update(hasAccessibilityPermission_, accessibility);
}

std::int64_t AppState::handsFreeUsageCount() const { return defaults_.value(settings::kHandsFreeUsageCount); }

bool AppState::localModelsAllowSetupContinuation() const {
  return murmurel::localModelsAllowSetupContinuation(localModelLifecycleState_);
}

ModelDownloadPhase AppState::speechRecognitionPhase() const {
  // Without a catalog, an empty default-constructed one is passed.
  static const LocalModelPinnedCatalog kNoCatalog;
  return murmurel::speechRecognitionPhase(whisperPhase_, vadPhase_, c_.catalog != nullptr ? *c_.catalog : kNoCatalog);
}

std::string_view AppState::menuBarIconName() const { return trayIconName(isServiceReady_, state_); }

// Work that blocks runs on the scheduler's background; what follows it comes back to
// the main thread, unless this AppState is gone by then.
void AppState::runThenOnMain(std::function<void(std::stop_token)> work, std::function<void()> then) {
  // Only weak copies of alive_ travel with the work, so pending background work does not keep the
  // liveness token itself alive.
  std::weak_ptr<AppState*> alive = alive_;
  MainExecutor* main = &mainExecutor_;
  c_.scheduler->runInBackground(
      [work = std::move(work), then = std::move(then), alive, main](std::stop_token token) mutable {
        // The work runs even if the AppState is already gone; only the continuation is skipped
        // then.
        work(token);
        main->post([then = std::move(then), alive] {
          auto self = alive.lock();
          // A null continuation is allowed and simply skipped.
          if (self && *self != nullptr && then) then();
        });
      });
}

// ---- Hotkey events ----

void AppState::handleHoldPress(double pressTimestamp) {
  // Cleared on each press, so a drop from an earlier shortcut cannot swallow this press's release.
  holdDropped_ = false;
  if (isHandsFreeActive_) {
    logger_.debug(Component::hotkey, "Hold-to-talk ignored: hands-free active");
    return;
  }
  // A press that cannot start anything is refused as the admission refuses it, at once
  // and only in the log.
  if (state_.kind != DictationState::Kind::idle || admitting_ || pendingHold_) {
    // admit refuses each of these cases with a debug log: a state other than idle, an admission in
    // flight or a pending hold.
    startRecording(pressTimestamp);
    return;
  }
  // Only a press from idle with nothing pending gets here.
  beginPendingHold(pressTimestamp);
}

void AppState::handleHoldRelease() {
  if (isHandsFreeActive_) return;
  if (pendingHold_) {
    logger_.debug(Component::app, "Hold-to-talk dropped: released before it counted");
    dropPendingHold();
    return;
  }
  // The flag is consumed here, so only the first release after a dropped hold is swallowed.
  if (std::exchange(holdDropped_, false)) return;
  if (admitting_ && admittingKind_ == StartKind::hold) {
    releasedWhileAdmitting_ = true;
    logger_.debug(Component::app, "Hotkey released while admission is pending");
    return;
  }
  // Ignored unless recording, for example when a hands-free admission is still in flight.
  stopRecordingAndProcess();
}

void AppState::handleHoldShortcut() {
  // Checked before hands-free, so a pending hold is dropped even while hands-free is active.
  if (pendingHold_) {
    logger_.debug(Component::app, "Hold-to-talk dropped: shortcut");
    dropPendingHold();
    holdDropped_ = true;
    return;
  }
  if (isHandsFreeActive_) return;
  if (admitting_ && admittingKind_ == StartKind::hold) {
    // The lease is released when it comes; the release of the key then ends nothing.
    releasedWhileAdmitting_ = true;
    holdDropped_ = true;
    logger_.debug(Component::app, "Hold-to-talk dropped: shortcut");
    return;
  }
  // Hands-free returned above, so a recording here came from a hold.
  if (state_.kind == DictationState::Kind::recording) {
    holdDropped_ = true;
    discardHoldRecording();
  }
  // Otherwise the press was refused and nothing runs that could be dropped.
}

// ---- Holds that do not count yet ----

void AppState::beginPendingHold(double pressTimestamp) {
  // Cancels capture left over from an earlier press before a new one may start.
  discardPreRoll();
  // The models must admit a dictation for the audio to be worth having; a press they
  // refuse starts nothing and says so only once it counts.
  if (isServiceReady_) {
    preRoll_.emplace();
    try {
      // A start that throws is kept in preRoll_ and rethrown in startCapture, so the failure
      // surfaces only if the hold is admitted.
      c_.audio->startRecording(pressTimestamp);
    } catch (...) {
      preRoll_->startError = std::current_exception();
    }
  }
  // Each pending hold gets a new generation, so a timer from a dropped hold that fires late finds
  // a different number and does nothing.
  const std::uint64_t generation = ++holdGeneration_;
  std::weak_ptr<AppState*> alive = alive_;
  MainExecutor* main = &mainExecutor_;
  pendingHold_ = PendingHold{pressTimestamp, nullptr};
  // The timer fires off the main thread; the post brings holdDelayPassed back to main, and only
  // while the AppState exists.
  pendingHold_->cancelTimer = c_.scheduler->scheduleAfter(kHoldConfirmDelay, [alive, main, generation] {
    main->post([alive, generation] {
      auto self = alive.lock();
      if (self && *self != nullptr) (**self).holdDelayPassed(generation);
    });
  });
}

void AppState::holdDelayPassed(std::uint64_t generation) {
  if (!pendingHold_ || generation != holdGeneration_) return;
  if (!c_.afterHotkeyEvents) {
    // Without a way to wait for queued hotkey events, the hold counts as soon as the delay passes.
    confirmHold(generation);
    return;
  }
  // A key that went down before the delay ran out may still be on its way; the hold
  // counts only once it would have arrived.
  std::weak_ptr<AppState*> alive = alive_;
  c_.afterHotkeyEvents([alive, generation] {
    auto self = alive.lock();
    if (self && *self != nullptr) (**self).confirmHold(generation);
  });
}

void AppState::confirmHold(std::uint64_t generation) {
  if (!pendingHold_ || generation != holdGeneration_) return;
  const double pressTimestamp = pendingHold_->pressTimestamp;
  // Cleared before admit, which refuses while a pending hold exists.
  pendingHold_.reset();
  // A refused hold leaves no capture running; on success the pre-roll stays for startCapture to
  // take over.
  if (!admit(kHoldTexts, StartKind::hold, pressTimestamp)) discardPreRoll();
}

void AppState::dropPendingHold() {
  if (pendingHold_ && pendingHold_->cancelTimer) pendingHold_->cancelTimer();
  pendingHold_.reset();
  discardPreRoll();
}

void AppState::discardPreRoll() {
  if (!preRoll_) return;
  // A pre-roll whose start threw has no capture to cancel; only a running one is cancelled.
  const bool capturing = preRoll_->startError == nullptr;
  preRoll_.reset();
  if (capturing) c_.audio->cancelRecording();
}

// ---- Start ----

void AppState::startRecording(double pressTimestamp) { admit(kHoldTexts, StartKind::hold, pressTimestamp); }

// Returns true once lease acquisition has started, not once recording has begun. It refuses, with
// a log, in any state but idle, while another admission or a pending hold exists, or while the
// service is not ready.
bool AppState::admit(const AdmissionTexts& texts, StartKind kind, double pressTimestamp) {
  if (state_.kind != DictationState::Kind::idle) {
    logger_.debug(Component::app, std::string(texts.ignoredPrefix) + describe(state_));
    return false;
  }
  if (admitting_ || pendingHold_) {
    logger_.debug(Component::app, "Ignored hotkey: admission in progress");
    return false;
  }
  if (!isServiceReady_) {
    discardPreRoll();
    logger_.log(Level::warn, Component::app, texts.notReadyWarning);
    // Without a message of its own in the texts, the current model status message is shown.
    showNotReady(texts.notReadyMessage ? std::string(*texts.notReadyMessage) : localModelStatusMessage_);
    return false;
  }
  admitting_ = true;
  admittingKind_ = kind;
  // Cleared so that a release during an earlier admission cannot cancel this one.
  releasedWhileAdmitting_ = false;
  noLeaseWarning_ = std::string(texts.noLeaseWarning);
  // The lease is written by the background work and read by the main-thread continuation, so both
  // share this holder.
  auto lease = std::make_shared<std::shared_ptr<LocalModelDictationLease>>();
  SessionDictationBackend* backend = c_.backend;
  runThenOnMain([backend, lease](std::stop_token token) { *lease = backend->acquireDictationLease(token); },
                [this, lease, kind, pressTimestamp] { onLeaseAcquired(std::move(*lease), kind, pressTimestamp); });
  return true;
}

void AppState::onLeaseAcquired(std::shared_ptr<LocalModelDictationLease> lease, StartKind kind,
                               double pressTimestamp) {
  admitting_ = false;
  // A null lease means the backend refused the dictation; the pre-roll is cancelled and the
  // not-ready state is shown.
  if (!lease) {
    discardPreRoll();
    logger_.log(Level::warn, Component::app, noLeaseWarning_);
    showNotReady(std::string(kNoLeaseMessage));
    return;
  }
  if (releasedWhileAdmitting_) {
    // The key is already up, or was part of a shortcut: a recording started now would
    // run until the next press.
    releasedWhileAdmitting_ = false;
    discardPreRoll();
    logger_.debug(Component::app, "Hotkey released before recording started");
    // The lease is released in the background; the null continuation means nothing more happens
    // afterwards.
    runThenOnMain([lease = std::move(lease)](std::stop_token) { lease->release(); }, nullptr);
    return;
  }
  // A lease still held here is dropped, and a dropped lease releases itself.
  activeDictationLease_ = std::move(lease);
  // Each admitted dictation opens a new diagnostics session, whose id also names the backend
  // sessions.
  update(lastDictationSessionId_, std::optional<std::string>(c_.diagnostics->startSession()));
  startCapture(kind, pressTimestamp);
}

void AppState::startCapture(StartKind kind, double pressTimestamp) {
  pendingPressTimestamp_ = pressTimestamp;
  sessionStartWallTime_ = wallNow();
  // The power mode is fixed for this recording, so processing and the eager probe use it even if
  // the current mode changes.
  recordingPowerMode_ = currentPowerMode_;
  // A capture that started at the press goes on; one that could not start fails now.
  const std::optional<PreRoll> preRoll = std::exchange(preRoll_, std::nullopt);
  try {
    if (preRoll && preRoll->startError) std::rethrow_exception(preRoll->startError);
    // A pre-roll that started cleanly keeps running; only a dictation without one, such as a
    // hands-free toggle from idle, starts capture here, with the press timestamp.
    if (!preRoll) c_.audio->startRecording(pendingPressTimestamp_);
  } catch (...) {
    const std::string description = localizedDescription(std::current_exception());
    if (kind == StartKind::hold) {
      logger_.log(Level::error, Component::audio, "Failed to start recording", description, nlohmann::json());
      update(lastError_, std::optional<std::string>("Failed to start recording: " + description));
    } else {
      logger_.log(Level::error, Component::audio, "Hands-free failed to start", description, nlohmann::json());
      update(lastError_, std::optional<std::string>("Failed to start hands-free: " + description));
    }
    // Backend sessions are closed and the lease is released before returning to idle.
    closeServiceSessionsThenEnd([this] { setState(DictationState::idle()); });
    return;
  }
  setState(DictationState::recording());
  startEagerTranscriptionForCurrentRecording(recordingPowerMode_);
  c_.diagnostics->updatePhase(CrashRunPhase::recording, lastDictationSessionId_, c_.audio->recordedSampleCount());
  // A hold stops here; hands-free goes on with the same steps transitionToHandsFree takes.
  if (kind == StartKind::hold) return;

  setHandsFreeActive(true);
  defaults_.set(settings::kHandsFreeUsageCount.key, defaults_.value(settings::kHandsFreeUsageCount) + 1);
  playStartSound();
  startHandsFreeTimers();
  observeSystemSleep();
  logger_.info(Component::app, "Hands-free started", {{"autoStopMinutes", handsFreeAutoStopMinutes(defaults_)}});
}

// ---- Hands-free ----

std::int64_t AppState::handsFreeAutoStopMinutes(const UserDefaults& defaults) {
  const std::int64_t minutes = defaults.value(settings::kHandsFreeAutoStopMinutes);
  // A stored 0, a negative value or anything above kMaxAutoStopMinutes gives the fallback; the
  // stored value itself is not changed.
  if (minutes <= 0 || minutes > kMaxAutoStopMinutes) return settings::kHandsFreeAutoStopMinutes.fallback;
  return minutes;
}

void AppState::toggleHandsFree() {
  if (isHandsFreeActive_) {
    stopHandsFree();
  } else if (state_.kind == DictationState::Kind::recording) {
    // The running hold recording simply becomes hands-free, keeping its lease and capture.
    transitionToHandsFree();
  } else if (pendingHold_) {
    // The chord came while its hold key was down but before the hold counted: hands-free
    // from that press on, with the capture it started.
    const double pressTimestamp = pendingHold_->pressTimestamp;
    // The hold timer must be cancelled and the pending hold cleared before admission, which
    // refuses while one exists.
    if (pendingHold_->cancelTimer) pendingHold_->cancelTimer();
    pendingHold_.reset();
    // The pre-roll survives a successful admission, so startCapture continues the capture that
    // began at the hold press.
    if (!admitHandsFree(pressTimestamp)) discardPreRoll();
  } else {
    startHandsFree();
  }
}

// A toggle from idle counts as pressed now.
void AppState::startHandsFree() { admitHandsFree(absoluteTime(wallNow())); }

bool AppState::admitHandsFree(double pressTimestamp) {
  static constexpr AdmissionTexts kHandsFreeTexts{"Hands-free ignored: state is ",
                                                  "Hands-free ignored: service not ready",
                                                  "Still loading models — please wait",
                                                  "Hands-free ignored: lifecycle permit unavailable"};
  return admit(kHandsFreeTexts, StartKind::handsFree, pressTimestamp);
}

void AppState::transitionToHandsFree() {
  // No new admission is made: the recording, its lease and its session carry on.
  setHandsFreeActive(true);
  defaults_.set(settings::kHandsFreeUsageCount.key, defaults_.value(settings::kHandsFreeUsageCount) + 1);
  playStartSound();
  startHandsFreeTimers();
  observeSystemSleep();
  logger_.info(Component::app, "Transitioned hold-to-talk → hands-free");
}

void AppState::stopHandsFree() {
  if (!isHandsFreeActive_) return;
  // Hands-free is cleared before the stop, so the timers and sleep observer it set up are gone
  // before processing starts.
  setHandsFreeActive(false);
  cancelHandsFreeTimers();
  removeSystemSleepObserver();
  playSetting(settings::kHandsFreeEndSound);
  logger_.info(Component::app, "Hands-free stopped, processing");
  stopRecordingAndProcess();
}

void AppState::playStartSound() { playSetting(settings::kHandsFreeStartSound); }

void AppState::startHandsFreeTimers() {
  // With 10 minutes, the stop comes at 600 s and the warning at 540 s; with 1 minute, the warning
  // is due at once.
  const auto seconds = std::chrono::seconds(handsFreeAutoStopMinutes(defaults_) * 60);
  const auto warningAfter = std::max(seconds - std::chrono::seconds(60), std::chrono::seconds(0));
  // Any earlier pair of timers is cancelled first, so only one stop and one warning are ever
  // armed.
  cancelHandsFreeTimers();
  std::weak_ptr<AppState*> alive = alive_;
  MainExecutor* main = &mainExecutor_;
  // Wraps a member function so the timer posts it to main and calls it only while the AppState
  // exists.
  auto onMain = [alive, main](void (AppState::*action)()) {
    return [alive, main, action] {
      main->post([alive, action] {
        auto self = alive.lock();
        if (self && *self != nullptr) ((**self).*action)();
      });
    };
  };
  cancelHandsFreeWarningTimer_ = c_.scheduler->scheduleAfter(warningAfter, onMain(&AppState::showHandsFreeWarning));
  cancelHandsFreeTimer_ = c_.scheduler->scheduleAfter(seconds, onMain(&AppState::stopHandsFree));
}

void AppState::showHandsFreeWarning() {
  // Does nothing once hands-free has ended.
  if (!isHandsFreeActive_) return;
  if (c_.notifier != nullptr) c_.notifier->notify("handsFreeWarning", "Still Recording", "Dictation will stop in 1 minute");
  logger_.info(Component::app, "Hands-free warning shown");
}

void AppState::observeSystemSleep() {
  // Replaces any existing observer rather than adding a second one.
  removeSystemSleepObserver();
  if (c_.sleepMonitor == nullptr) return;
  std::weak_ptr<AppState*> alive = alive_;
  MainExecutor* main = &mainExecutor_;
  removeSleepObserver_ = c_.sleepMonitor->observeWillSleep([alive, main] {
    main->post([alive] {
      auto self = alive.lock();
      // Sleep stops only an active hands-free recording; at other times it is ignored.
      if (!self || *self == nullptr || !(**self).isHandsFreeActive_) return;
      (**self).logger_.info(Component::app, "System sleeping, stopping hands-free");
      (**self).stopHandsFree();
    });
  });
}

void AppState::removeSystemSleepObserver() {
  // The member is cleared before the call, so a second removal finds nothing to call.
  if (removeSleepObserver_) std::exchange(removeSleepObserver_, nullptr)();
}

// ---- Stop ----

void AppState::stopRecordingAndProcess() {
  // Only a recording can be stopped; in any other state the request is logged and dropped.
  if (state_.kind != DictationState::Kind::recording) {
    logger_.debug(Component::app, "Ignored stop: state is " + describe(state_));
    return;
  }
  setState(DictationState::processing());
  c_.diagnostics->updatePhase(CrashRunPhase::processing, lastDictationSessionId_, c_.audio->recordedSampleCount());
  // The probe is stopped before capture ends, so no snapshot reads a recording that is being
  // stopped.
  stopEagerTranscriptionProbe("recording stopped");

  AudioCaptureResult captured = c_.audio->stopRecording();
  // A failed capture is shown as an error, and its sessions are closed without transcribing
  // anything.
  if (auto* error = std::get_if<AudioCaptureError>(&captured)) {
    // The capsule names the key the user holds, as the settings have it now.
    const std::string description = error->errorDescription(holdKeyDisplayName(defaults_));
    logger_.log(Level::warn, Component::audio, "Recording failed: " + description);
    showTransientError(description);
    closeServiceSessionsThenEnd(nullptr);
    return;
  }
  // Without a lease, processing fails as not initialized and ends like any other failure.
  if (!activeDictationLease_) {
    onProcessed(std::nullopt,
                std::make_exception_ptr(DictationServiceException(DictationServiceError::notInitialized)));
    return;
  }
  auto recording = std::make_shared<RecordingMetrics>(std::move(std::get<RecordingMetrics>(captured)));
  // The background work stores either the result or the exception here for the continuation to
  // read on main.
  auto outcome = std::make_shared<std::pair<std::optional<ProcessingResult>, std::exception_ptr>>();
  SessionDictationBackend* backend = c_.backend;
  runThenOnMain(
      [backend, recording, outcome, power = recordingPowerMode_,
       sessionId = lastDictationSessionId_.value_or("unknown"), started = sessionStartWallTime_,
       permit = activeDictationLease_->permit()](std::stop_token token) {
        try {
          outcome->first = backend->process(token, *recording, power, sessionId, started, permit);
        } catch (...) {
          outcome->second = std::current_exception();
        }
      },
      [this, outcome] { onProcessed(std::move(outcome->first), outcome->second); });
}

void AppState::onProcessed(std::optional<ProcessingResult> result, std::exception_ptr error) {
  // A missing result counts as a failure just as an exception does.
  if (error || !result) {
    const std::string description = localizedDescription(error);
    logger_.log(Level::error, Component::app, "Transcription failed", description, nlohmann::json());
    showTransientError(description);
    // No continuation is passed, so the error state stays until its transient timer returns to
    // idle.
    endSession(nullptr);
    return;
  }
  if (result->noSpeechDetected) {
    // No speech is shown as a transient error, and ends the same way as a failed transcription.
    showTransientError(std::string(kNoSpeechMessage));
    endSession(nullptr);
    return;
  }
  if (!c_.applyResult) {
    // Without a way to deliver the result, the session ends at once and returns to idle.
    endSession([this] { setState(DictationState::idle()); });
    return;
  }
  // A delivery that answers twice, or after the session is gone, ends nothing more.
  auto answered = std::make_shared<bool>(false);
  std::weak_ptr<AppState*> alive = alive_;
  // The completion checks alive_ and the answered flag, so only its first call, while the AppState
  // exists, ends the session.
  c_.applyResult(*result, [alive, answered] {
    auto self = alive.lock();
    if (!self || *self == nullptr || std::exchange(*answered, true)) return;
    AppState& state = **self;
    state.endSession([&state] { state.setState(DictationState::idle()); });
  });
}

// ---- Cancel ----

void AppState::cancelDictation(CancelTrigger trigger) {
  // Only a recording can be cancelled; in any other state the cancel is only logged.
  if (state_.kind != DictationState::Kind::recording) {
    logger_.debug(Component::app, "Ignored cancel: not recording",
                  {{"trigger", toString(trigger)}, {"state", describe(state_)}});
    return;
  }
  // Gathered before capture is cancelled, so audio_ms reports what had been recorded.
  const nlohmann::json facts = {{"trigger", toString(trigger)},
                                {"path", isHandsFreeActive_ ? "hands_free" : "hold"},
                                {"audio_ms", capturedMilliseconds(*c_.audio)},
                                {"eager_in_flight", eagerTranscriptionTask_ != nullptr}};
  logger_.info(Component::app, "dictation_cancel_requested", facts);

  // Hands-free state, timers and the sleep observer are cleared before the capture is dropped, so
  // none of them can fire a stop during the cancel.
  setHandsFreeActive(false);
  cancelHandsFreeTimers();
  removeSystemSleepObserver();
  c_.audio->cancelRecording();
  stopEagerTranscriptionProbe("dictation cancelled");

  auto finish = [this, facts] {
    playSetting(settings::kDictationCancelSound);
    nlohmann::json data = facts;
    data["typed"] = false;
    data["history_written"] = false;
    logger_.info(Component::app, "dictation_cancelled", data);
    endSession([this] { setState(DictationState::idle()); });
  };
  // Without a session id there is no backend session to close, so the cancel finishes at once.
  if (!lastDictationSessionId_) {
    finish();
    return;
  }
  // The polish session is cancelled right away on main; finishing the eager session blocks, so it
  // runs in the background before finish.
  c_.backend->cancelChunkedPolishSession(*lastDictationSessionId_);
  SessionDictationBackend* backend = c_.backend;
  runThenOnMain([backend, id = *lastDictationSessionId_](std::stop_token) {
    backend->finishEagerTranscriptionSession(id);
  }, std::move(finish));
}

// A hold recording whose key turned out to be part of a shortcut: abandoned like a
// cancel, but without its sound, since the user never meant to dictate.
void AppState::discardHoldRecording() {
  logger_.info(Component::app, "dictation_discarded",
               {{"reason", "shortcut"},
                {"path", "hold"},
                {"audio_ms", capturedMilliseconds(*c_.audio)},
                {"eager_in_flight", eagerTranscriptionTask_ != nullptr}});
  c_.audio->cancelRecording();
  stopEagerTranscriptionProbe("hotkey part of a shortcut");
  closeServiceSessionsThenEnd([this] { setState(DictationState::idle()); });
}

// ---- Endings ----

void AppState::closeServiceSessionsThenEnd(std::function<void()> then) {
  if (!lastDictationSessionId_) {
    endSession(std::move(then));
    return;
  }
  c_.backend->cancelChunkedPolishSession(*lastDictationSessionId_);
  SessionDictationBackend* backend = c_.backend;
  runThenOnMain([backend, id = *lastDictationSessionId_](std::stop_token) {
    backend->finishEagerTranscriptionSession(id);
  }, [this, then = std::move(then)]() mutable { endSession(std::move(then)); });
}

// Ends diagnostics first; the lease release and the continuation come after it.
void AppState::endSession(std::function<void()> then) {
  c_.diagnostics->endSession();
  c_.diagnostics->clearActiveSession();
  releaseActiveDictationLease(std::move(then));
}

void AppState::releaseActiveDictationLease(std::function<void()> then) {
  // Cleared before the wait, so that a second call finds nothing to release.
  std::shared_ptr<LocalModelDictationLease> lease = std::move(activeDictationLease_);
  activeDictationLease_.reset();
  // Without a lease, then runs at once and synchronously.
  if (!lease) {
    if (then) then();
    return;
  }
  runThenOnMain([lease = std::move(lease)](std::stop_token) { lease->release(); }, std::move(then));
}

// ---- Transient states ----

void AppState::showNotReady(std::string message) {
  if (c_.sounds != nullptr) c_.sounds->playAlert();
  // Shows the not-ready state with an alert; a timer later returns to idle.
  setState(DictationState::notReady(std::move(message)));
  std::weak_ptr<AppState*> alive = alive_;
  MainExecutor* main = &mainExecutor_;
  c_.scheduler->scheduleAfter(kTransientStateDuration, [alive, main] {
    main->post([alive] {
      auto self = alive.lock();
      if (!self || *self == nullptr) return;
      AppState& state = **self;
      // Returns to idle only if the state is still not-ready, so a state set since then is not
      // overwritten.
      if (state.state_.kind == DictationState::Kind::notReady) state.setState(DictationState::idle());
    });
  });
}

void AppState::showTransientError(std::string message) {
  // The message is kept in lastError_ as well as shown as the error state.
  update(lastError_, std::optional<std::string>(message));
  setState(DictationState::error(std::move(message)));
  std::weak_ptr<AppState*> alive = alive_;
  MainExecutor* main = &mainExecutor_;
  c_.scheduler->scheduleAfter(kTransientStateDuration, [alive, main] {
    main->post([alive] {
      auto self = alive.lock();
      if (!self || *self == nullptr) return;
      AppState& state = **self;
      // Returns to idle only if the state is still an error, so a dictation started since then is
      // left running.
      if (state.state_.kind == DictationState::Kind::error) state.setState(DictationState::idle());
    });
  });
}

void AppState::playSetting(const settings::TextSetting& setting) {
  // Without a sound player, no setting is read and nothing plays.
  if (c_.sounds == nullptr) return;
  play(storedSound(defaults_, setting), *c_.sounds);
}

void AppState::cancelHandsFreeTimers() {
  // Each cancel function is cleared before it is called, so a second call finds nothing.
  if (cancelHandsFreeTimer_) std::exchange(cancelHandsFreeTimer_, nullptr)();
  if (cancelHandsFreeWarningTimer_) std::exchange(cancelHandsFreeWarningTimer_, nullptr)();
}

// ---- Eager probe ----

void AppState::startEagerTranscriptionForCurrentRecording(PowerMode powerMode) {
  std::optional<LocalModelDictationPermit> permit;
  // The probe uses the same permit as the recording's lease, or none without a lease.
  if (activeDictationLease_) permit = activeDictationLease_->permit();
  startEagerTranscriptionProbe(lastDictationSessionId_.value_or("unknown"), powerMode, std::move(permit));
}

void AppState::startEagerTranscriptionProbe(const std::string& sessionId, PowerMode powerMode,
                                            std::optional<LocalModelDictationPermit> permit) {
  // The snapshot scheduler is reset for each recording before the new probe takes over.
  eagerScheduler_.reset();
  // A probe still running from before is stopped and its poll disarmed before the new one is
  // stored.
  if (auto previous = std::exchange(eagerTranscriptionTask_, nullptr)) {
    previous->stop.request_stop();
    if (previous->cancelTick) previous->cancelTick();
  }
  auto probe = std::make_shared<EagerProbe>();
  probe->sessionId = sessionId;
  probe->powerMode = powerMode;
  probe->permit = std::move(permit);
  eagerTranscriptionTask_ = probe;
  // Written by the background work and read by the continuation, which polls only if the backend
  // opened the session.
  auto opened = std::make_shared<bool>(false);
  SessionDictationBackend* backend = c_.backend;
  runThenOnMain([backend, opened, sessionId](std::stop_token) {
    *opened = backend->beginEagerTranscriptionSession(sessionId);
  }, [this, probe, opened] {
    // A closed session ends the task silently; it stays held until the probe is stopped.
    if (!*opened || probe->stop.stop_requested()) return;
    // Polling begins only after the session has opened and the probe has not been stopped.
    logger_.info(Component::service, "eager_asr_probe_started", {{"session", probe->sessionId}});
    scheduleProbeTick(probe);
  });
}

void AppState::scheduleProbeTick(const std::shared_ptr<EagerProbe>& probe) {
  std::weak_ptr<AppState*> alive = alive_;
  // The timer keeps only a weak link to the probe, so a probe that was stopped and released makes
  // the tick do nothing.
  std::weak_ptr<EagerProbe> weakProbe = probe;
  MainExecutor* main = &mainExecutor_;
  probe->cancelTick = c_.scheduler->scheduleAfter(kEagerPollInterval, [alive, weakProbe, main] {
    main->post([alive, weakProbe] {
      auto self = alive.lock();
      auto probe = weakProbe.lock();
      if (!self || *self == nullptr || !probe || probe->stop.stop_requested()) return;
      (**self).probeTick(probe);
    });
  });
}

void AppState::probeTick(const std::shared_ptr<EagerProbe>& probe) {
  // Sample count and rate are read once on main, so the snapshot choice and the copy below agree.
  const std::int64_t captured = c_.audio->recordedSampleCount();
  const double rate = c_.audio->deviceSampleRate();
  const auto snapshot =
      eagerScheduler_.nextSnapshot(EagerTranscriptionScheduler::sixteenKilohertzCount(captured, rate));
  // No snapshot is due yet, so the poll is armed again without background work.
  if (!snapshot) {
    scheduleProbeTick(probe);
    return;
  }
  // Read on main; when capture has already stopped, no samples are copied and the snapshot is
  // skipped.
  const bool recording = c_.audio->isRecording();
  SessionAudioInput* audio = c_.audio;
  SessionDictationBackend* backend = c_.backend;
  SessionDiagnostics* diagnostics = c_.diagnostics;
  // The copy (up to the whole recording) and the resampling run off the main thread;
  // the next poll is only armed once this snapshot is done, so one is in flight at most.
  runThenOnMain(
      [audio, backend, diagnostics, probe, captured, rate, recording, snapshot = *snapshot](std::stop_token) {
        if (probe->stop.stop_requested()) return;
        std::vector<float> samples;
        if (recording && captured > 0) {
          samples = audio->copyRecordedSamples();
          // The copy may hold samples recorded after the count was read; it is cut back to that
          // count, so its length matches the audio the snapshot chose.
          if (static_cast<std::int64_t>(samples.size()) > captured) samples.resize(static_cast<std::size_t>(captured));
          // Resampled only when the device rate differs from the target by more than 1 Hz.
          if (std::abs(rate - AudioCapture::kTargetSampleRate) > 1.0 && !samples.empty()) {
            samples = AudioCapture::resample(samples, rate, AudioCapture::kTargetSampleRate);
          }
        }
        if (samples.empty()) return;  // its sequence number stays used
        diagnostics->recordEagerSnapshot(snapshot.sequence);
        backend->transcribeEagerSnapshot(probe->stop.get_token(), std::move(samples), probe->sessionId,
                                         snapshot.sequence, snapshot.audioMs, probe->powerMode, probe->permit);
      },
      [this, probe] {
        // Re-armed only after the snapshot is done, and only if the probe was not stopped
        // meanwhile.
        if (!probe->stop.stop_requested()) scheduleProbeTick(probe);
      });
}

void AppState::stopEagerTranscriptionProbe(std::string_view reason) {
  // Taken out of the member first, so a second stop finds no probe and logs nothing.
  auto probe = std::exchange(eagerTranscriptionTask_, nullptr);
  if (!probe) return;
  probe->stop.request_stop();
  if (probe->cancelTick) std::exchange(probe->cancelTick, nullptr)();
  logger_.info(Component::service, "eager_asr_probe_stopped", {{"reason", reason}});
}

}  // namespace murmurel
