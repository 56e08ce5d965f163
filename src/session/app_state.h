#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/main_executor.h"
#include "diagnostics/crash_diagnostics_service.h"
#include "dictation/recording_metrics.h"
#include "dictation/transcription_result.h"
#include "dictation_values/polish_choices.h"
#include "local_model/vocabulary/local_model_dictation_lease.h"
#include "session/audio_capture.h"
#include "session/dictation_state.h"
#include "session/eager_transcription_scheduler.h"
#include "session/hands_free_sound.h"
#include "session/session_presentation.h"

namespace murmurel {

struct Environment;
class Logger;
class PermissionCheckerProtocol;
class UserDefaults;

// The recorder as the session uses it (AudioCapture in the application).
class SessionAudioInput {
 public:
  virtual ~SessionAudioInput() = default;
  // Throws on failure; what() is the user text.
  virtual void startRecording(double pressTimestamp) = 0;
  virtual AudioCaptureResult stopRecording() = 0;
  virtual void cancelRecording() = 0;
  virtual std::int64_t recordedSampleCount() = 0;
  virtual double deviceSampleRate() const = 0;
  virtual bool isRecording() const = 0;
  // The samples of the current recording at the device rate; callable from any thread.
  virtual std::vector<float> copyRecordedSamples() = 0;
};

// The dictation service and its lifecycle as the session uses them. The blocking calls
// never run on the main thread.
class SessionDictationBackend {
 public:
  virtual ~SessionDictationBackend() = default;
  virtual std::shared_ptr<LocalModelDictationLease> acquireDictationLease(std::stop_token token) = 0;
  // Throws DictationServiceException (or anything else) on failure.
  virtual ProcessingResult process(std::stop_token token, const RecordingMetrics& recording, PowerMode powerMode,
                                   const std::string& sessionId, SystemTime recordingStartWallTime,
                                   const std::optional<LocalModelDictationPermit>& dictationPermit) = 0;
  virtual void cancelChunkedPolishSession(const std::string& sessionId) = 0;
  virtual void finishEagerTranscriptionSession(const std::string& sessionId) = 0;
  // Opens the dictation's eager session; false when it was closed already.
  virtual bool beginEagerTranscriptionSession(const std::string& sessionId) = 0;
  // Admits one snapshot (16 kHz mono) and transcribes it; never throws.
  virtual void transcribeEagerSnapshot(std::stop_token token, std::vector<float> samples, const std::string& sessionId,
                                       std::int64_t sequence, std::int64_t audioMs, PowerMode powerMode,
                                       const std::optional<LocalModelDictationPermit>& dictationPermit) = 0;
};

// The log session and the crash record of the running dictation.
class SessionDiagnostics {
 public:
  virtual ~SessionDiagnostics() = default;
  virtual std::string startSession() = 0;
  virtual void endSession() = 0;
  virtual void updatePhase(CrashRunPhase phase, std::optional<std::string> sessionId,
                           std::optional<std::int64_t> recordingSampleCount) = 0;
  virtual void clearActiveSession() = 0;
  // May be called from any thread.
  virtual void recordEagerSnapshot(std::int64_t sequence) = 0;
};

// Posts a desktop notification, without waiting for it to be shown.
class UserNotifier {
 public:
  virtual ~UserNotifier() = default;
  virtual void notify(const std::string& identifier, const std::string& title, const std::string& body) = 0;
};

// Tells when the machine is about to sleep. The handler may be called on any thread.
class SystemSleepMonitor {
 public:
  virtual ~SystemSleepMonitor() = default;
  // Returns a function that removes the observer; no call of the handler starts after it.
  virtual std::function<void()> observeWillSleep(std::function<void()> handler) = 0;
};

// Where the session's waits run: blocking work on some other thread, and delayed work.
// Both hand their results back through the main executor themselves.
class SessionScheduler {
 public:
  virtual ~SessionScheduler() = default;
  virtual void runInBackground(std::function<void(std::stop_token)> work) = 0;
  // Returns a function that cancels the work if it has not run yet.
  virtual std::function<void()> scheduleAfter(Clock::Duration delay, std::function<void()> work) = 0;
};

// The controller of one dictation at a time, from the hotkey press to the delivered
// text. Every member function runs on the main thread; waits (the lease, processing,
// the lease's release) run on the scheduler's background and continue on the main
// executor, so other hotkey events are handled while they wait.
class AppState : public LocalModelPresentationTarget {
 public:
  enum class CancelTrigger { indicator, keyboard };

  struct Collaborators {
    SessionScheduler* scheduler = nullptr;
    SessionAudioInput* audio = nullptr;
    SessionDictationBackend* backend = nullptr;
    SessionDiagnostics* diagnostics = nullptr;
    CueSoundPlayer* sounds = nullptr;
    UserNotifier* notifier = nullptr;
    SystemSleepMonitor* sleepMonitor = nullptr;
    PermissionCheckerProtocol* permissions = nullptr;  // nullptr: checkPermissions() grants nothing
    // The pinned model sizes that the combined download progress counts; nullptr: none
    // known, so each model counts what its own transfer reports.
    const LocalModelPinnedCatalog* catalog = nullptr;
    // Told whether the state is recording, on every real change of the state.
    std::function<void(bool)> setRecordingActive;
    // Runs `then` on the main thread once every hotkey event that happened before the
    // call has reached the session (HotkeyManager::afterEventsSoFar). Empty: at once.
    std::function<void(std::function<void()> then)> afterHotkeyEvents;
    // Delivers a processed result (paste, history) on the main thread and calls `done`
    // there once the text is in place; the dictation ends only then. Empty: nothing is
    // delivered.
    std::function<void(const ProcessingResult& result, std::function<void()> done)> applyResult;
    // Told on the main thread after an observable field changed, so that the windows
    // and the tray icon re-read what they show.
    std::function<void()> changed;
  };

  static constexpr Clock::Duration kTransientStateDuration = std::chrono::seconds(2);
  // How long the hold key must be held alone before its press counts as a dictation:
  // until then nothing is shown or heard, and another key (a shortcut) or the release
  // drops it without a trace. The capture starts at the press, so no word is lost.
  // Longer than the 300 ms after which a shortcut's key follows the hold key at the
  // latest (bench/recording_indicator_bench.cpp measures the margin).
  static constexpr Clock::Duration kHoldConfirmDelay = std::chrono::milliseconds(350);
  static constexpr std::string_view kNoSpeechMessage = "Couldn't hear you — check your microphone";
  static constexpr std::string_view kNoLeaseMessage = "Local models need attention";
  static constexpr Clock::Duration kEagerPollInterval = std::chrono::milliseconds(500);
  // Longer than any recording can be kept; a stored value beyond it is taken as a mistake.
  static constexpr std::int64_t kMaxAutoStopMinutes = 24 * 60;

  // The stored auto-stop in minutes; missing, zero, negative or absurd values give the
  // default rather than a recording stopped at once or never.
  static std::int64_t handsFreeAutoStopMinutes(const UserDefaults& defaults);

  // From `environment`: the main thread the state lives on, the logger, the user
  // defaults and the wall clock of the dictations' dates. Everything must outlive it.
  AppState(const Environment& environment, Collaborators collaborators);
  ~AppState() override;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // ---- Hotkey events, as the application shell delivers them ----
  // A press counts once the key has been held alone for kHoldConfirmDelay; a release
  // before that, or another key while it is down (handleHoldShortcut), drops the hold:
  // nothing is shown, processed or kept, and the next press starts afresh.
  void handleHoldPress(double pressTimestamp);
  void handleHoldRelease();
  // Another key went down while the hold key was down: the hold was a shortcut. A hold
  // recording is discarded without a sound or an error; hands-free goes on.
  void handleHoldShortcut();

  // ---- Operations ----
  void startRecording(double pressTimestamp);
  void stopRecordingAndProcess();
  void cancelDictation(CancelTrigger trigger);

  // ---- Hands-free ----
  void toggleHandsFree();
  void startHandsFree();
  void transitionToHandsFree();
  void stopHandsFree();
  void showHandsFreeWarning();

  // The microphone's and Accessibility's current answers, without prompting; a check that
  // could not be made leaves its flag as it was.
  void checkPermissions();

  // ---- Observable state ----
  const DictationState& state() const { return state_; }
  const std::optional<std::string>& lastError() const { return lastError_; }
  const std::optional<std::string>& lastDictationSessionId() const { return lastDictationSessionId_; }
  bool hasMicrophonePermission() const { return hasMicrophonePermission_; }
  bool hasAccessibilityPermission() const { return hasAccessibilityPermission_; }
  // Written by the application's start and its permission handling.
  void setHasMicrophonePermission(bool granted) { update(hasMicrophonePermission_, granted); }
  void setHasAccessibilityPermission(bool granted) { update(hasAccessibilityPermission_, granted); }
  bool isServiceReady() const { return isServiceReady_; }
  void setServiceReady(bool ready) override { update(isServiceReady_, ready); }

  // Written by the local-model lifecycle's presentation, on the main thread.
  LocalModelLifecycleState localModelLifecycleState() const { return localModelLifecycleState_; }
  void setLocalModelLifecycleState(LocalModelLifecycleState state) override { update(localModelLifecycleState_, state); }
  const std::optional<LocalModelLifecycleActionKind>& localModelPrimaryAction() const {
    return localModelPrimaryAction_;
  }
  void setLocalModelPrimaryAction(std::optional<LocalModelLifecycleActionKind> action) override {
    update(localModelPrimaryAction_, action);
  }
  const std::string& localModelStatusMessage() const { return localModelStatusMessage_; }
  void setLocalModelStatusMessage(std::string message) override { update(localModelStatusMessage_, std::move(message)); }
  const std::string& localModelFailureExplanation() const { return localModelFailureExplanation_; }
  void setLocalModelFailureExplanation(std::string explanation) override {
    update(localModelFailureExplanation_, std::move(explanation));
  }
  const ModelDownloadPhase& whisperPhase() const override { return whisperPhase_; }
  void setWhisperPhase(ModelDownloadPhase phase) override { update(whisperPhase_, std::move(phase)); }
  const ModelDownloadPhase& vadPhase() const override { return vadPhase_; }
  void setVadPhase(ModelDownloadPhase phase) override { update(vadPhase_, std::move(phase)); }
  const ModelDownloadPhase& llmPhase() const override { return llmPhase_; }
  void setLlmPhase(ModelDownloadPhase phase) override { update(llmPhase_, std::move(phase)); }
  const std::optional<ModelDownloadProgress>& overallModelProgress() const { return overallModelProgress_; }
  void setOverallModelProgress(std::optional<ModelDownloadProgress> progress) override {
    update(overallModelProgress_, std::move(progress));
  }

  PowerMode currentPowerMode() const { return currentPowerMode_; }
  void setCurrentPowerMode(PowerMode mode) { update(currentPowerMode_, mode); }
  bool isHandsFreeActive() const { return isHandsFreeActive_; }
  // Set by the recording indicator once it showed its hands-free tip; for this run only.
  bool hasShownHandsFreeTip() const { return hasShownHandsFreeTip_; }
  void setHasShownHandsFreeTip(bool shown) { hasShownHandsFreeTip_ = shown; }
  std::int64_t handsFreeUsageCount() const;

  // ---- Derived for the windows and the tray icon, recomputed on every read ----
  bool localModelsAllowSetupContinuation() const;
  ModelDownloadPhase speechRecognitionPhase() const;
  std::string_view menuBarIconName() const;
  bool hasActiveDictationLease() const { return activeDictationLease_ != nullptr; }
  // Whether a press is waiting for its lease.
  bool isAdmitting() const { return admitting_; }
  // Whether a press waits to count (held alone for kHoldConfirmDelay).
  bool isHoldPending() const { return pendingHold_.has_value(); }

 private:
  struct AdmissionTexts {
    std::string_view ignoredPrefix;
    std::string_view notReadyWarning;
    std::optional<std::string_view> notReadyMessage;  // none: the lifecycle's status
    std::string_view noLeaseWarning;
  };
  static constexpr AdmissionTexts kHoldTexts{"Ignored hotkey: state is ", "Ignored hotkey: service not ready",
                                             std::nullopt, "Ignored hotkey: lifecycle permit unavailable"};
  enum class StartKind { hold, handsFree };

  void setState(DictationState next);
  void setHandsFreeActive(bool active);
  void announceChange() const {
    if (c_.changed) c_.changed();
  }
  template <typename T, typename U>
  void update(T& field, U&& value) {
    if (field == value) return;
    field = std::forward<U>(value);
    announceChange();
  }
  bool admit(const AdmissionTexts& texts, StartKind kind, double pressTimestamp);
  void beginPendingHold(double pressTimestamp);
  void holdDelayPassed(std::uint64_t generation);
  void confirmHold(std::uint64_t generation);
  void dropPendingHold();
  void discardPreRoll();
  void discardHoldRecording();
  bool admitHandsFree(double pressTimestamp);
  void onLeaseAcquired(std::shared_ptr<LocalModelDictationLease> lease, StartKind kind, double pressTimestamp);
  void startCapture(StartKind kind, double pressTimestamp);
  void startHandsFreeTimers();
  void observeSystemSleep();
  void removeSystemSleepObserver();
  void playStartSound();
  void onProcessed(std::optional<ProcessingResult> result, std::exception_ptr error);
  void showNotReady(std::string message);
  void showTransientError(std::string message);
  // Closes the dictation's eager and chunked sessions, then the exits; `then` runs on
  // the main thread afterwards.
  void closeServiceSessionsThenEnd(std::function<void()> then);
  // The exits in their fixed order: log session, crash record, lease.
  void endSession(std::function<void()> then);
  void releaseActiveDictationLease(std::function<void()> then);
  void runThenOnMain(std::function<void(std::stop_token)> work, std::function<void()> then);
  void playSetting(const settings::TextSetting& setting);
  void cancelHandsFreeTimers();
  struct EagerProbe;
  void startEagerTranscriptionForCurrentRecording(PowerMode powerMode);
  void startEagerTranscriptionProbe(const std::string& sessionId, PowerMode powerMode,
                                    std::optional<LocalModelDictationPermit> permit);
  void scheduleProbeTick(const std::shared_ptr<EagerProbe>& probe);
  void probeTick(const std::shared_ptr<EagerProbe>& probe);
  void stopEagerTranscriptionProbe(std::string_view reason);
  SystemTime wallNow() const;

  Collaborators c_;
  MainExecutor& mainExecutor_;
  Logger& logger_;
  UserDefaults& defaults_;
  const Clock& wallClock_;
  // Cleared when the AppState goes, so that work still on its way back is dropped.
  std::shared_ptr<AppState*> alive_;

  DictationState state_;
  std::optional<std::string> lastError_;
  std::optional<std::string> lastDictationSessionId_;
  bool hasMicrophonePermission_ = false;
  bool hasAccessibilityPermission_ = false;
  bool isServiceReady_ = false;
  LocalModelLifecycleState localModelLifecycleState_ = LocalModelLifecycleState::checking;
  std::optional<LocalModelLifecycleActionKind> localModelPrimaryAction_;
  std::string localModelStatusMessage_ = "Checking local models…";
  std::string localModelFailureExplanation_;
  ModelDownloadPhase whisperPhase_;
  ModelDownloadPhase vadPhase_;
  ModelDownloadPhase llmPhase_;
  std::optional<ModelDownloadProgress> overallModelProgress_;
  PowerMode currentPowerMode_ = PowerMode::defaultMode;
  PowerMode recordingPowerMode_ = PowerMode::defaultMode;
  double pendingPressTimestamp_ = 0;
  SystemTime sessionStartWallTime_{};
  std::shared_ptr<LocalModelDictationLease> activeDictationLease_;
  bool isHandsFreeActive_ = false;
  bool hasShownHandsFreeTip_ = false;
  // The running eager probe; set from the start of every recording until it stops.
  std::shared_ptr<EagerProbe> eagerTranscriptionTask_;
  EagerTranscriptionScheduler eagerScheduler_;
  std::function<void()> cancelHandsFreeTimer_;
  std::function<void()> cancelHandsFreeWarningTimer_;
  std::function<void()> removeSleepObserver_;

  // A press of the hold key that does not count yet.
  struct PendingHold {
    double pressTimestamp = 0;
    std::function<void()> cancelTimer;
  };
  std::optional<PendingHold> pendingHold_;
  std::uint64_t holdGeneration_ = 0;
  // The capture started at a press that does not count yet; the recording that starts
  // from that press goes on with it. Holds the start's failure when it threw.
  struct PreRoll {
    std::exception_ptr startError;
  };
  std::optional<PreRoll> preRoll_;
  // The hold key is still down after its hold was dropped as a shortcut.
  bool holdDropped_ = false;

  // A press waits for its lease with the state still idle: a second press is refused
  // and a release is remembered, so that the recording never starts with the key up.
  bool admitting_ = false;
  bool releasedWhileAdmitting_ = false;
  StartKind admittingKind_ = StartKind::hold;
  std::string noLeaseWarning_;
};

std::string_view toString(AppState::CancelTrigger trigger);

}  // namespace murmurel
