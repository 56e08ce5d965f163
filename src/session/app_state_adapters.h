#pragma once

#include <memory>

#include "base/background_executor.h"
#include "base/timer_queue.h"
#include "session/app_state.h"

namespace murmurel {

class AudioCapture;
class CrashDiagnosticsService;
class DictationService;
class HotkeyManager;
class LocalModelLifecycleServicing;
class Logger;

// AppState's waits on the threads of a pool: each background wait as blocking work,
// each delay as an entry on the pool's timer for `clock`. The destructor stops the
// waits still running and waits for them to return.
class ThreadSessionScheduler final : public SessionScheduler {
 public:
  ThreadSessionScheduler(TaskPool& pool, const Clock& clock);
  ~ThreadSessionScheduler() override;

  void runInBackground(std::function<void(std::stop_token)> work) override;
  std::function<void()> scheduleAfter(Clock::Duration delay, std::function<void()> work) override;

 private:
  BackgroundExecutor waits_;
  TimerQueue timers_;
};

class AudioCaptureSessionInput final : public SessionAudioInput {
 public:
  explicit AudioCaptureSessionInput(AudioCapture& capture) : capture_(capture) {}
  void startRecording(double pressTimestamp) override;
  AudioCaptureResult stopRecording() override;
  void cancelRecording() override;
  std::int64_t recordedSampleCount() override;
  double deviceSampleRate() const override;
  bool isRecording() const override;
  std::vector<float> copyRecordedSamples() override;

 private:
  AudioCapture& capture_;
};

class DictationServiceSessionBackend final : public SessionDictationBackend {
 public:
  DictationServiceSessionBackend(DictationService& service, LocalModelLifecycleServicing& lifecycle)
      : service_(service), lifecycle_(lifecycle) {}
  std::shared_ptr<LocalModelDictationLease> acquireDictationLease(std::stop_token token) override;
  ProcessingResult process(std::stop_token token, const RecordingMetrics& recording, PowerMode powerMode,
                           const std::string& sessionId, SystemTime recordingStartWallTime,
                           const std::optional<LocalModelDictationPermit>& dictationPermit) override;
  void cancelChunkedPolishSession(const std::string& sessionId) override;
  void finishEagerTranscriptionSession(const std::string& sessionId) override;
  bool beginEagerTranscriptionSession(const std::string& sessionId) override;
  void transcribeEagerSnapshot(std::stop_token token, std::vector<float> samples, const std::string& sessionId,
                               std::int64_t sequence, std::int64_t audioMs, PowerMode powerMode,
                               const std::optional<LocalModelDictationPermit>& dictationPermit) override;

 private:
  DictationService& service_;
  LocalModelLifecycleServicing& lifecycle_;
};

class LoggerSessionDiagnostics final : public SessionDiagnostics {
 public:
  LoggerSessionDiagnostics(Logger& logger, CrashDiagnosticsService& crash) : logger_(logger), crash_(crash) {}
  std::string startSession() override;
  void endSession() override;
  void updatePhase(CrashRunPhase phase, std::optional<std::string> sessionId,
                   std::optional<std::int64_t> recordingSampleCount) override;
  void clearActiveSession() override;
  void recordEagerSnapshot(std::int64_t sequence) override;

 private:
  Logger& logger_;
  CrashDiagnosticsService& crash_;
};

// The shell's wiring of the global keys to the session: the hold-to-talk press, release
// and shortcut key, the hands-free chord and Escape. The session must outlive the manager's
// callbacks (stop the manager first).
void connectHotkeysToSession(HotkeyManager& hotkeys, AppState& session);

}  // namespace murmurel
