/*
 * Adapts the application's real parts to the interfaces AppState is written against.
 * ThreadSessionScheduler runs the session's blocking waits and its delays on a task pool, and its
 * destructor stops and joins the waits. The audio and diagnostics adapters forward each call
 * unchanged to the capture, the logger or the crash service. The dictation backend forwards most
 * calls to the service, but builds the eager snapshot call here: it checks the cache session, then
 * the permit or a lease, before it transcribes. connectHotkeysToSession points each hotkey
 * callback at the matching AppState event.
 */
#include "session/app_state_adapters.h"

#include "base/absolute_time.h"
#include "base/clock.h"
#include "diagnostics/crash_diagnostics_service.h"
#include "diagnostics/logger.h"
#include "dictation/dictation_service.h"
#include "session/audio_capture.h"
#include "session/hotkey_manager.h"

namespace murmurel {

ThreadSessionScheduler::ThreadSessionScheduler(TaskPool& pool, const Clock& clock)
    : waits_(pool, "session-wait"), timers_(pool, clock, "session-timers") {}

ThreadSessionScheduler::~ThreadSessionScheduler() {
  // The stop comes before the wait so that a wait blocked on its token, such as a lease that never
  // arrives, is cancelled and returns instead of keeping the destructor waiting forever.
  waits_.requestStop();
  waits_.waitUntilIdle();
}

void ThreadSessionScheduler::runInBackground(std::function<void(std::stop_token)> work) {
  waits_.start(std::move(work));
}

std::function<void()> ThreadSessionScheduler::scheduleAfter(Clock::Duration delay, std::function<void()> work) {
  // The handle lives behind a shared pointer so that the returned cancel function holds only that
  // pointer and stays copyable; every copy cancels the same timer entry.
  auto handle = std::make_shared<TimerQueue::Handle>(timers_.scheduleAfter(delay, std::move(work)));
  return [handle] { handle->cancel(); };
}

void AudioCaptureSessionInput::startRecording(double pressTimestamp) { capture_.startRecording(pressTimestamp); }
AudioCaptureResult AudioCaptureSessionInput::stopRecording() { return capture_.stopRecording(); }
void AudioCaptureSessionInput::cancelRecording() { capture_.cancelRecording(); }
std::int64_t AudioCaptureSessionInput::recordedSampleCount() { return capture_.recordedSampleCount(); }
double AudioCaptureSessionInput::deviceSampleRate() const { return capture_.deviceSampleRate(); }
bool AudioCaptureSessionInput::isRecording() const { return capture_.isRecording(); }
std::vector<float> AudioCaptureSessionInput::copyRecordedSamples() { return capture_.copyRecordedSamples(); }

std::shared_ptr<LocalModelDictationLease> DictationServiceSessionBackend::acquireDictationLease(std::stop_token token) {
  return lifecycle_.acquireDictationLease(std::move(token));
}

ProcessingResult DictationServiceSessionBackend::process(std::stop_token token, const RecordingMetrics& recording,
                                                         PowerMode powerMode, const std::string& sessionId,
                                                         SystemTime recordingStartWallTime,
                                                         const std::optional<LocalModelDictationPermit>& permit) {
  return service_.process(std::move(token), recording, powerMode, sessionId, recordingStartWallTime, permit);
}

void DictationServiceSessionBackend::cancelChunkedPolishSession(const std::string& sessionId) {
  service_.cancelChunkedPolishSession(sessionId);
}

void DictationServiceSessionBackend::finishEagerTranscriptionSession(const std::string& sessionId) {
  service_.finishEagerTranscriptionSession(sessionId);
}

bool DictationServiceSessionBackend::beginEagerTranscriptionSession(const std::string& sessionId) {
  // The service answers with an optional; an empty one means the session was already closed, which
  // the interface reports as false.
  return service_.beginEagerTranscriptionSession(sessionId).has_value();
}

void DictationServiceSessionBackend::transcribeEagerSnapshot(std::stop_token token, std::vector<float> samples,
                                                             const std::string& sessionId, std::int64_t sequence,
                                                             std::int64_t audioMs, PowerMode powerMode,
                                                             const std::optional<LocalModelDictationPermit>& permit) {
  // A stopped snapshot returns before any check or log, so a cancelled one leaves no skip entry.
  if (token.stop_requested()) return;
  EagerTranscriptionCache& cache = service_.eagerCache();
  if (cache.isSessionFinalized(sessionId)) {
    service_.logEagerSkipped(sessionId, sequence, "session closed");
    return;
  }
  // Even after the finalized check passes, beginSession can give no token; that case logs the same
  // "session closed" reason.
  const auto sessionToken = cache.beginSession(sessionId);
  if (!sessionToken) {
    service_.logEagerSkipped(sessionId, sequence, "session closed");
    return;
  }
  // A compatibility lease is only needed when there is no permit: with a permit and no lease the
  // snapshot still goes ahead, and with neither it is skipped.
  const std::shared_ptr<LocalModelDictationLease> lease = service_.compatibilityLease(permit);
  if (!permit && !lease) {
    service_.logEagerSkipped(sessionId, sequence, "whisper unavailable");
    return;
  }
  DictationProcessingConfig config = service_.processingConfig();
  DictationService::EagerTranscriptionContext context;
  // The start is dated by the service's own wall clock, the same clock that dates the answer.
  context.startedAt = absoluteTime(WallClock::toTimePoint(service_.wallClock().now()));
  context.sessionId = sessionId;
  context.sequence = sequence;
  context.audioMs = audioMs;
  context.customWords = config.allCustomWords;
  // The token ties any stored answer to this opening of the cache session, so an answer that comes
  // back after the session is closed cannot be stored.
  context.sessionToken = *sessionToken;
  context.powerMode = powerMode;
  context.config = std::move(config);
  service_.performEagerTranscription(token, samples, context);
  // The lease is released only after the transcription returns, and only when one was taken at the
  // start.
  if (lease) lease->release();
}

std::string LoggerSessionDiagnostics::startSession() { return logger_.startSession(); }
void LoggerSessionDiagnostics::endSession() { logger_.endSession(); }
void LoggerSessionDiagnostics::updatePhase(CrashRunPhase phase, std::optional<std::string> sessionId,
                                           std::optional<std::int64_t> recordingSampleCount) {
  crash_.updatePhase(phase, std::move(sessionId), recordingSampleCount);
}
void LoggerSessionDiagnostics::clearActiveSession() { crash_.clearActiveSession(); }
void LoggerSessionDiagnostics::recordEagerSnapshot(std::int64_t sequence) { crash_.recordEagerSnapshot(sequence); }

void connectHotkeysToSession(HotkeyManager& hotkeys, AppState& session) {
  // Each lambda holds the session by reference, so AppState must outlive these callbacks.
  hotkeys.onHotkeyDown = [&session](double pressTimestamp) { session.handleHoldPress(pressTimestamp); };
  hotkeys.onHotkeyUp = [&session] { session.handleHoldRelease(); };
  hotkeys.onHotkeyShortcut = [&session] { session.handleHoldShortcut(); };
  hotkeys.onHandsFreeToggle = [&session] { session.toggleHandsFree(); };
  hotkeys.onCancelRecording = [&session] { session.cancelDictation(AppState::CancelTrigger::keyboard); };
}

}  // namespace murmurel
