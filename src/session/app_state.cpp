#include "session/app_state.h"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/user_defaults.h"
#include "diagnostics/logger.h"
#include "dictation/dictation_service_error.h"

namespace murmurel {

namespace {

using Component = Logger::Component;
using Level = Logger::Level;

constexpr std::string_view kCancelSoundKey = "dictationCancelSound";

}  // namespace

std::string_view toString(AppState::CancelTrigger trigger) {
  return trigger == AppState::CancelTrigger::indicator ? "indicator" : "keyboard";
}

AppState::AppState(Collaborators collaborators)
    : c_(std::move(collaborators)),
      logger_(c_.logger != nullptr ? *c_.logger : Logger::shared()),
      alive_(std::make_shared<AppState*>(this)) {
  if (c_.defaults == nullptr) c_.defaults = &UserDefaults::standard();
  sessionStartWallTime_ = wallNow();
}

AppState::~AppState() { *alive_ = nullptr; }

SystemTime AppState::wallNow() const {
  if (c_.wallClock == nullptr) return std::chrono::system_clock::now();
  return WallClock::toTimePoint(c_.wallClock->now());
}

void AppState::setState(DictationState next) {
  const bool changed = !(next == state_);
  state_ = std::move(next);
  if (changed && c_.setRecordingActive) c_.setRecordingActive(state_.kind == DictationState::Kind::recording);
}

// Work that blocks runs on the scheduler's background; what follows it comes back to
// the main thread, unless this AppState is gone by then.
void AppState::runThenOnMain(std::function<void(std::stop_token)> work, std::function<void()> then) {
  std::weak_ptr<AppState*> alive = alive_;
  MainExecutor* main = c_.mainExecutor;
  c_.scheduler->runInBackground(
      [work = std::move(work), then = std::move(then), alive, main](std::stop_token token) mutable {
        work(token);
        main->post([then = std::move(then), alive] {
          auto self = alive.lock();
          if (self && *self != nullptr && then) then();
        });
      });
}

// MARK: Hotkey events

void AppState::handleHoldPress(double pressTimestamp) {
  if (isHandsFreeActive_) {
    logger_.debug(Component::hotkey, "Hold-to-talk ignored: hands-free active");
    return;
  }
  startRecording(pressTimestamp);
}

void AppState::handleHoldRelease() {
  if (isHandsFreeActive_) return;
  if (admitting_) {
    releasedWhileAdmitting_ = true;
    logger_.debug(Component::app, "Hotkey released while admission is pending");
    return;
  }
  stopRecordingAndProcess();
}

// MARK: Start

void AppState::startRecording(double pressTimestamp) {
  if (state_.kind != DictationState::Kind::idle) {
    logger_.debug(Component::app, "Ignored hotkey: state is " + describe(state_));
    return;
  }
  if (admitting_) {
    logger_.debug(Component::app, "Ignored hotkey: admission in progress");
    return;
  }
  if (!isServiceReady_) {
    logger_.log(Level::warn, Component::app, "Ignored hotkey: service not ready");
    showNotReady(localModelStatusMessage_);
    return;
  }
  admitting_ = true;
  releasedWhileAdmitting_ = false;
  auto lease = std::make_shared<std::shared_ptr<LocalModelDictationLease>>();
  SessionDictationBackend* backend = c_.backend;
  runThenOnMain([backend, lease](std::stop_token token) { *lease = backend->acquireDictationLease(token); },
                [this, lease, pressTimestamp] { onLeaseAcquired(std::move(*lease), pressTimestamp); });
}

void AppState::onLeaseAcquired(std::shared_ptr<LocalModelDictationLease> lease, double pressTimestamp) {
  admitting_ = false;
  if (!lease) {
    logger_.log(Level::warn, Component::app, "Ignored hotkey: lifecycle permit unavailable");
    showNotReady(std::string(kNoLeaseMessage));
    return;
  }
  if (releasedWhileAdmitting_) {
    // The key is already up: a recording started now would run until the next press.
    releasedWhileAdmitting_ = false;
    logger_.debug(Component::app, "Hotkey released before recording started");
    runThenOnMain([lease = std::move(lease)](std::stop_token) { lease->release(); }, nullptr);
    return;
  }
  // A lease still held here is dropped, and a dropped lease releases itself.
  activeDictationLease_ = std::move(lease);
  lastDictationSessionId_ = c_.diagnostics->startSession();

  pendingPressTimestamp_ = pressTimestamp;
  sessionStartWallTime_ = wallNow();
  recordingPowerMode_ = currentPowerMode_;
  try {
    c_.audio->startRecording(pendingPressTimestamp_);
  } catch (...) {
    const std::string description = localizedDescription(std::current_exception());
    logger_.log(Level::error, Component::audio, "Failed to start recording", description, nlohmann::json());
    lastError_ = "Failed to start recording: " + description;
    closeServiceSessionsThenEnd([this] { setState(DictationState::idle()); });
    return;
  }
  setState(DictationState::recording());
  eagerProbeActive_ = true;
  c_.diagnostics->updatePhase(CrashRunPhase::recording, lastDictationSessionId_, c_.audio->recordedSampleCount());
}

// MARK: Stop

void AppState::stopRecordingAndProcess() {
  if (state_.kind != DictationState::Kind::recording) {
    logger_.debug(Component::app, "Ignored stop: state is " + describe(state_));
    return;
  }
  setState(DictationState::processing());
  c_.diagnostics->updatePhase(CrashRunPhase::processing, lastDictationSessionId_, c_.audio->recordedSampleCount());
  stopEagerTranscriptionProbe("recording stopped");

  AudioCaptureResult captured = c_.audio->stopRecording();
  if (auto* error = std::get_if<AudioCaptureError>(&captured)) {
    const std::string description = error->errorDescription();
    logger_.log(Level::warn, Component::audio, "Recording failed: " + description);
    showTransientError(description);
    closeServiceSessionsThenEnd(nullptr);
    return;
  }
  if (!activeDictationLease_) {
    onProcessed(std::nullopt,
                std::make_exception_ptr(DictationServiceException(DictationServiceError::notInitialized)));
    return;
  }
  auto recording = std::make_shared<RecordingMetrics>(std::move(std::get<RecordingMetrics>(captured)));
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
  if (error || !result) {
    const std::string description = localizedDescription(error);
    logger_.log(Level::error, Component::app, "Transcription failed", description, nlohmann::json());
    showTransientError(description);
    endSession(nullptr);
    return;
  }
  if (result->noSpeechDetected) {
    showTransientError(std::string(kNoSpeechMessage));
    endSession(nullptr);
    return;
  }
  if (c_.applyResult) c_.applyResult(*result);
  endSession([this] { setState(DictationState::idle()); });
}

// MARK: Cancel

void AppState::cancelDictation(CancelTrigger trigger) {
  if (state_.kind != DictationState::Kind::recording) {
    logger_.debug(Component::app, "Ignored cancel: not recording",
                  {{"trigger", toString(trigger)}, {"state", describe(state_)}});
    return;
  }
  const double rate = c_.audio->deviceSampleRate();
  const std::int64_t samples = c_.audio->recordedSampleCount();
  const auto audioMs = rate > 0 ? static_cast<std::int64_t>(std::round(static_cast<double>(samples) / rate * 1000.0))
                                : std::int64_t{0};
  const nlohmann::json facts = {{"trigger", toString(trigger)},
                                {"path", isHandsFreeActive_ ? "hands_free" : "hold"},
                                {"audio_ms", audioMs},
                                {"eager_in_flight", eagerProbeActive_}};
  logger_.info(Component::app, "dictation_cancel_requested", facts);

  isHandsFreeActive_ = false;
  cancelHandsFreeTimers();
  c_.audio->cancelRecording();
  stopEagerTranscriptionProbe("dictation cancelled");

  auto finish = [this, facts] {
    playSetting(kCancelSoundKey, HandsFreeSound::basso);
    nlohmann::json data = facts;
    data["typed"] = false;
    data["history_written"] = false;
    logger_.info(Component::app, "dictation_cancelled", data);
    endSession([this] { setState(DictationState::idle()); });
  };
  if (!lastDictationSessionId_) {
    finish();
    return;
  }
  c_.backend->cancelChunkedPolishSession(*lastDictationSessionId_);
  SessionDictationBackend* backend = c_.backend;
  runThenOnMain([backend, id = *lastDictationSessionId_](std::stop_token) {
    backend->finishEagerTranscriptionSession(id);
  }, std::move(finish));
}

// MARK: Endings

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

void AppState::endSession(std::function<void()> then) {
  c_.diagnostics->endSession();
  c_.diagnostics->clearActiveSession();
  releaseActiveDictationLease(std::move(then));
}

void AppState::releaseActiveDictationLease(std::function<void()> then) {
  // Cleared before the wait, so that a second call finds nothing to release.
  std::shared_ptr<LocalModelDictationLease> lease = std::move(activeDictationLease_);
  activeDictationLease_.reset();
  if (!lease) {
    if (then) then();
    return;
  }
  runThenOnMain([lease = std::move(lease)](std::stop_token) { lease->release(); }, std::move(then));
}

// MARK: Transient states

void AppState::showNotReady(std::string message) {
  if (c_.sounds != nullptr) c_.sounds->playAlert();
  setState(DictationState::notReady(std::move(message)));
  std::weak_ptr<AppState*> alive = alive_;
  MainExecutor* main = c_.mainExecutor;
  c_.scheduler->scheduleAfter(kTransientStateDuration, [alive, main] {
    main->post([alive] {
      auto self = alive.lock();
      if (!self || *self == nullptr) return;
      AppState& state = **self;
      if (state.state_.kind == DictationState::Kind::notReady) state.setState(DictationState::idle());
    });
  });
}

void AppState::showTransientError(std::string message) {
  lastError_ = message;
  setState(DictationState::error(std::move(message)));
  std::weak_ptr<AppState*> alive = alive_;
  MainExecutor* main = c_.mainExecutor;
  c_.scheduler->scheduleAfter(kTransientStateDuration, [alive, main] {
    main->post([alive] {
      auto self = alive.lock();
      if (!self || *self == nullptr) return;
      AppState& state = **self;
      if (state.state_.kind == DictationState::Kind::error) state.setState(DictationState::idle());
    });
  });
}

// MARK: Helpers

void AppState::playSetting(std::string_view key, HandsFreeSound fallback) {
  if (c_.sounds == nullptr) return;
  const auto stored = c_.defaults->string(key);
  const HandsFreeSound sound = stored ? handsFreeSoundFromRawValue(*stored).value_or(fallback) : fallback;
  play(sound, *c_.sounds);
}

void AppState::cancelHandsFreeTimers() {
  if (cancelHandsFreeTimer_) std::exchange(cancelHandsFreeTimer_, nullptr)();
  if (cancelHandsFreeWarningTimer_) std::exchange(cancelHandsFreeWarningTimer_, nullptr)();
}

void AppState::stopEagerTranscriptionProbe(std::string_view) { eagerProbeActive_ = false; }

}  // namespace murmurel
