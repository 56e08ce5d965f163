#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/iso8601.h"
#include "base/task.h"
#include "dictation/chinese_variant.h"
#include "dictation/chunked_polish_metrics.h"
#include "dictation/dictation_service_error.h"
#include "dictation/dictation_vocabulary.h"
#include "dictation/eager_transcription_cache.h"
#include "dictation/recording_metrics.h"
#include "dictation/stable_transcript_chunker.h"
#include "dictation/transcription_result.h"
#include "dictation_values/polish_choices.h"
#include "local_model/vocabulary/local_model_dictation_lease.h"
#include "local_model/vocabulary/local_model_lifecycle_snapshot.h"
#include "native_runtime/native_runtime_coordinating.h"
#include "native_runtime/native_runtime_serial_queue.h"

namespace murmurel {

struct Environment;
class Logger;
class MainExecutor;
class UserDefaults;

// Turns one finished recording into text through the worker process: it checks that
// the dictation was admitted by the local-model lifecycle, reuses the eager
// transcription made during recording when the audio after it is a short silent tail,
// otherwise asks the worker for the final transcription, rejects recordings without
// speech, has the text polished with the raw transcript as the fallback, and logs the
// dictation's metrics. It also keeps the readiness flags that the lifecycle's
// snapshots set.
//
// An actor: its fields sit under one mutex that is never held across a worker call, a
// lifecycle call, a vocabulary read or logging. Eager results may arrive between the
// steps of process(); the eager cache's generations and tombstones make a late one
// harmless. Every worker call passes one at a time through the service's serial
// queue, user-initiated requests (final transcription, polish) before background ones
// (eager transcription).
class DictationService {
 public:
  struct Collaborators {
    NativeRuntimeCoordinating* nativeRuntime = nullptr;
    LocalModelLifecycleServicing* modelLifecycle = nullptr;
    const DictationVocabularyProviding* vocabulary = nullptr;
    // Takes the lifecycle's snapshots to the application state on the main executor.
    std::function<void(const LocalModelLifecycleSnapshot&)> publishLifecycleSnapshot;
    // The ICU locale id whose script gives the default Chinese variant. Empty: the
    // process's locale.
    std::string localeId;
    // Reads an environment variable (the polish token budget). Empty: the
    // environment's variables.
    std::function<std::optional<std::string>(std::string_view name)> environment;
  };

  // The outcome of the polish step: the polished text, or the raw transcript with the
  // reason why polish was not used.
  struct PolishStepResult {
    std::string text;
    std::int64_t llmMs = 0;
    bool succeeded = false;
    std::optional<std::string> fallbackReason;
    ChunkedPolishMetrics chunkedPolishMetrics;

    bool operator==(const PolishStepResult&) const = default;
  };

  static constexpr float kNoSpeechThreshold = 0.6f;

  // From `environment`: the main executor the lifecycle's snapshots are published on,
  // the logger, the wall clock of the recordings' dates, the monotonic clock that times
  // the polish step's soft deadline, and the user defaults where "chineseVariant" is
  // read and written back. Every collaborator must outlive the service.
  DictationService(const Environment& environment, Collaborators collaborators);
  DictationService(const DictationService&) = delete;
  DictationService& operator=(const DictationService&) = delete;

  // ---- Processing one recording ----

  // `dictationPermit` is the permit of the dictation's lease; without one the service
  // takes a lease of its own for the processing, and refuses with notInitialized when
  // the lifecycle grants none. Throws DictationServiceException only. A recording
  // without speech is a result with noSpeechDetected, not an error. Stopping `token`
  // cancels the final transcription at its next check (transcriptionFailed). A final
  // transcription the quit refused ends in transcriptionFailed too, the dictation ending
  // with the run, but is no failure of the speech runtime: the lifecycle is told nothing.
  ProcessingResult process(std::stop_token token, const RecordingMetrics& recording, PowerMode powerMode,
                           const std::string& sessionId, SystemTime recordingStartWallTime,
                           const std::optional<LocalModelDictationPermit>& dictationPermit);

  // None when a permit is given; otherwise whatever lease the lifecycle grants.
  std::shared_ptr<LocalModelDictationLease> compatibilityLease(const std::optional<LocalModelDictationPermit>& permit);

  // The vocabulary snapshot of one dictation.
  DictationProcessingConfig processingConfig() const;

  // Shuts the worker down and clears the flags. Never throws. The application's quit is
  // its only caller: the worker goes with the run, the models stay as they are, so the
  // lifecycle is told nothing (a report that speech is unavailable would make the
  // quit a failed model load that needs repair).
  void unload(std::stop_token token);

  // Lower-case hex SHA-256 of the custom words, trimmed, without empty ones, in NFC,
  // sorted by code points and joined by U+001F: the same for the same words in any
  // order, different for a change of case or a duplicate.
  static std::string customWordsFingerprint(const std::vector<std::string>& words);

  // ---- Eager transcription ----

  // What the eager probe hands over with one snapshot.
  struct EagerTranscriptionContext {
    double startedAt = 0;  // absolute time in seconds when the probe built the request
    std::string sessionId;
    std::int64_t sequence = 0;  // within the session, from 1
    std::int64_t audioMs = 0;
    std::vector<std::string> customWords;
    EagerTranscriptionCache::SessionToken sessionToken;
    PowerMode powerMode = PowerMode::defaultMode;
    DictationProcessingConfig config;
  };

  // Transcribes one snapshot (16 kHz mono) as a background request that yields to every
  // user-initiated one, keeps an accepted result in the eager cache and feeds it to the
  // chunked polish. Never throws: failures are logged, and structural ones reported to
  // the lifecycle; a refusal by the quit is logged at info ("eager_asr_stopped_by_quit")
  // and reported to nobody. Stopping `token` cancels the snapshot at its next check; a
  // request already sent is not interrupted, its answer is dropped.
  void performEagerTranscription(std::stop_token token, std::span<const float> samples,
                                 const EagerTranscriptionContext& context);
  void logEagerSkipped(const std::string& sessionId, std::int64_t sequence, std::string_view reason);

  // ---- Eager session bracket ----

  // Opens the dictation's session in the eager cache; none when it was closed already.
  std::optional<EagerTranscriptionCache::SessionToken> beginEagerTranscriptionSession(const std::string& sessionId);
  // Closes the session for good: its entry goes and later results are refused.
  void finishEagerTranscriptionSession(const std::string& sessionId);

  // ---- Chunked polish ----

  // The chunks of a dictation's stable transcript are followed but never polished on
  // their own: the session only counts the times a snapshot contradicted them.
  struct ChunkedPolishSession {
    StableTranscriptChunker chunker;
    std::int64_t invalidationCount = 0;
  };
  struct ChunkedPolishFinish {
    std::optional<PolishStepResult> result;  // always none
    ChunkedPolishMetrics metrics;            // always not attempted
  };

  void beginChunkedPolishSession(const std::string& sessionId);
  // Feeds one stored eager transcript to the session's chunker; nothing while polish is
  // unavailable. The power mode and vocabulary are not used.
  void observeChunkedPolishSnapshot(const std::string& transcript, const std::string& sessionId,
                                    std::int64_t sequence, PowerMode powerMode,
                                    const DictationProcessingConfig& config);
  ChunkedPolishFinish finishChunkedPolishSession(const std::string& sessionId, const std::string& finalTranscript,
                                                 PowerMode powerMode, const DictationProcessingConfig& config);
  void cancelChunkedPolishSession(const std::string& sessionId);
  // For inspection.
  std::optional<ChunkedPolishSession> chunkedPolishSession(const std::string& sessionId) const;

  // ---- Readiness ----

  // Applies the lifecycle's start snapshot ("startup_validation"). Never throws; a
  // stopped token leaves the flags as they were.
  void initialize(std::stop_token token);
  // Takes a snapshot over into the flags, publishes it on the main executor and logs
  // "local_model_lifecycle_updated".
  void applyLifecycleSnapshot(const LocalModelLifecycleSnapshot& snapshot, std::string_view operation);

  bool isReady() const;
  bool whisperLoaded() const;
  bool llmAvailable() const;
  // The lifecycle the service asks for its snapshots, also what the setup window's
  // model action goes to.
  LocalModelLifecycleServicing& modelLifecycle() const { return modelLifecycle_; }

  EagerTranscriptionCache& eagerCache() { return eagerCache_; }
  // The real time the service dates its work by; a snapshot's start is stamped on it.
  const Clock& wallClock() const { return wallClock_; }
  NativeRuntimeSerialQueue& nativeQueue() { return nativeQueue_; }

  // ---- Polish estimates ----

  using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

  // Characters whose first scalar is a CJK ideograph count 0.7 tokens, every other
  // character 0.25; rounded up, at least 1.
  static std::int64_t estimatedTokenCount(std::string_view text);
  // 0 for a blank text, else the estimate of the trimmed text.
  static std::int64_t estimatedNonEmptyTokenCount(std::string_view text);
  // The text, the vocabulary and the fixed instructions of one polish prompt.
  static std::int64_t estimatedPolishPromptTokenCount(std::string_view text,
                                                      const std::vector<std::string>& customWords,
                                                      const std::vector<NativeShortcut>& shortcuts,
                                                      const std::vector<DictationLearnedCorrection>& styleCorrections);
  static std::int64_t punctuationCount(std::string_view text);
  // The token budget of the engine that serves polish requests; `environment` empty:
  // no variable is set.
  static std::int64_t resolvedPolishMaxTokens(const EnvironmentLookup& environment);
  // The soft deadline: grows with active speech and with the transcript's tokens, a
  // multiple of 500 ms from 3000 to 35000.
  static std::int64_t dynamicPolishDeadlineMs(std::optional<double> activeRecordingSeconds,
                                              std::int64_t estimatedTranscriptTokens);
  static std::string_view countBucket(std::int64_t count);
  static std::string_view elapsedBucket(std::int64_t elapsedMs);

  // ---- Polish error rules ----

  static bool isPolishTimeout(const std::exception_ptr& error);
  // "llm timeout", "llm worker unavailable", "llm unavailable" or "llm error".
  static std::string polishFallbackReason(const std::exception_ptr& error);
  // "timeout", "global_unavailable", "generation" or "request_failure".
  static std::string polishFailureClass(const std::exception_ptr& error);

  // ---- Polish deadline race ----

  using PolishTask = SharedTask<NativePolishResponse>;
  // The polish task's response or error.
  struct PolishTaskOutcome {
    std::optional<NativePolishResponse> response;
    std::exception_ptr error;
  };
  // Whichever comes first of the task's outcome and `visibleFallbackDeadlineMs` on
  // `clock` (kept by `pool`'s timer for it); none when the deadline did. The task is
  // left running either way.
  static std::optional<PolishTaskOutcome> firstPolishResultOrSoftDeadline(PolishTask task,
                                                                          std::int64_t visibleFallbackDeadlineMs,
                                                                          TaskPool& pool, const Clock& clock);

  // What one fallback diagnostic logs: counts, buckets and classes, never text.
  struct PolishFallbackDiagnostic {
    std::int64_t inputCharCount = 0;
    std::int64_t fallbackCharCount = 0;
    std::int64_t fallbackPunctuationCount = 0;
    std::int64_t tokenEstimate = 0;
    std::int64_t elapsedMs = 0;
    std::int64_t polishTimeoutMs = 0;
    std::string failureClass;
    std::string fallbackReason;
    std::string availabilityOutcome;
    std::string timeoutPhase;
    std::string requestOutcome;
    bool connectionInvalidated = false;
  };
  struct PolishLateResultDiagnostic {
    std::int64_t inputCharCount = 0;
    std::int64_t fallbackCharCount = 0;
    std::int64_t punctuationCount = 0;
    std::int64_t tokenEstimate = 0;
    std::int64_t polishTimeoutMs = 0;
  };

 private:

  // Eager transcription.
  struct EagerSnapshotContext {
    std::string sessionId;
    std::int64_t sequence = 0;
    std::int64_t audioMs = 0;
    std::int64_t sampleCount = 0;
    std::int64_t elapsedMs = 0;
  };
  void handleEagerTranscription(const NativeTranscriptionResponse& response, const EagerTranscriptionContext& context,
                                std::int64_t sampleCount);
  static TranscriptionResult cachedEagerTranscription(const NativeTranscriptionResponse& response);
  void logEagerSnapshot(const NativeTranscriptionResponse& response, const EagerSnapshotContext& context);
  void logRejectedEagerTranscription(const NativeTranscriptionResponse& response,
                                     const EagerSnapshotContext& context);

  // Final transcription and reuse.
  bool prepareFinalEagerReuseSession(const std::string& sessionId);
  std::optional<TranscriptionResult> reusableEagerTranscription(const EagerTranscriptionCache::ReuseDecision& decision,
                                                                const RecordingMetrics& recording,
                                                                const std::string& sessionId);
  TranscriptionResult transcribeFinalAfterRejectedEager(std::stop_token token, const RecordingMetrics& recording,
                                                        const std::vector<std::string>& customWords,
                                                        const std::string& sessionId,
                                                        const std::string& rejectionReason,
                                                        const EagerTranscriptionCache::ReuseDecision& reuse);
  void logFinalReuseRejected(const std::string& sessionId, const std::string& rejectionReason,
                             const EagerTranscriptionCache::ReuseDecision& reuse);

  // Polish.
  struct PolishStepRuntimeContext {
    std::int64_t boundedVisibleFallbackDeadlineMs = 0;
    std::int64_t requestedPolishTimeoutMs = 0;
    std::optional<std::int64_t> foregroundPolishTimeoutMs;
    std::int64_t diagnosticPolishTimeoutMs = 0;
    std::optional<std::int64_t> activeRecordingMs;
    std::int64_t rawTokenEstimate = 0;
    std::int64_t rawPunctuationCount = 0;
  };
  struct NativePolishStepInput {
    std::string rawText;
    PowerMode powerMode = PowerMode::defaultMode;
    std::vector<std::string> customWords;
    std::vector<NativeShortcut> shortcuts;
    std::vector<DictationLearnedCorrection> styleCorrections;
    NativeRuntimeSerialQueue::Priority priority = NativeRuntimeSerialQueue::Priority::userInitiated;
    ChunkedPolishMetrics chunkedPolishMetrics;
    std::int64_t polishTimeoutMs = 0;
    PolishStepRuntimeContext context;
  };

  PolishStepResult runPolishStep(std::stop_token token, const std::string& rawText, std::int64_t sampleCount,
                                 std::optional<std::int64_t> leadingSilenceMs, PowerMode powerMode,
                                 const DictationProcessingConfig& config, ChunkedPolishMetrics chunkedPolishMetrics);
  PolishStepResult runNativePolishStep(std::stop_token token, const NativePolishStepInput& input);
  PolishTask makeNativePolishTask(const NativePolishStepInput& input);
  PolishStepResult handleVisiblePolishDeadline(const NativePolishStepInput& input, PolishTask polishTask,
                                               Clock::Instant startedAt);
  PolishStepResult finishNativePolishResult(const NativePolishStepInput& input, const NativePolishResponse& output);
  PolishStepResult handlePolishStepError(const std::exception_ptr& error, const NativePolishStepInput& input);
  void observeLatePolishResult(PolishTask polishTask, PolishLateResultDiagnostic diagnostic);
  void logPolishFallbackDiagnostic(const PolishFallbackDiagnostic& diagnostic);
  void logPolishInputPrepared(const std::string& rawText, const PolishStepRuntimeContext& context);
  // The fallback entry of a refusal or an error, from the input's own figures.
  PolishFallbackDiagnostic fallbackDiagnostic(const NativePolishStepInput& input) const;

  // Readiness.
  void refreshCachedNativeRuntimeHealth(std::string_view operation);
  // A refusal because the quit has begun (the runtime refuses every start from its first
  // step on, and its shutdown is final). Such a refusal is no failure: it is logged at
  // info as stopped by the quit, and the lifecycle is told nothing of it.
  bool isStoppedByQuit(const std::exception_ptr& error) const;
  // Reports speechUnavailable for a structural failure and logs it as an error; for a
  // refusal by the quit only logs "dictation_speech_runtime_stopped_by_quit" at info.
  void reportStructuralSpeechFailureIfNeeded(const std::exception_ptr& error, std::string_view operation);

  ProcessingResult finishProcessing(const RecordingMetrics& recording, PowerMode powerMode,
                                    const std::string& sessionId, SystemTime recordingStartWallTime,
                                    const DictationProcessingConfig& config, const TranscriptionResult& transcription,
                                    std::stop_token token);

  Logger& logger() const { return logger_; }

  NativeRuntimeCoordinating& nativeRuntime_;
  LocalModelLifecycleServicing& modelLifecycle_;
  const DictationVocabularyProviding& vocabulary_;
  MainExecutor& mainExecutor_;
  const std::function<void(const LocalModelLifecycleSnapshot&)> publishLifecycleSnapshot_;
  Logger& logger_;
  const Clock& wallClock_;
  const Clock& deadlineClock_;
  TaskPool& pool_;
  UserDefaults& userDefaults_;
  const std::string localeId_;
  const EnvironmentLookup environment_;

  EagerTranscriptionCache eagerCache_;
  NativeRuntimeSerialQueue nativeQueue_;

  // Lock order: mutex_ before the main executor's queue lock (a lifecycle snapshot is
  // posted under it, so publications keep the order of the changes).
  mutable std::mutex mutex_;
  std::map<std::string, ChunkedPolishSession> chunkedPolishSessions_;
  bool isReady_ = false;
  bool whisperLoaded_ = false;
  bool llmAvailable_ = false;

  // Watchers of polish results that came after their deadline. Last, so that they are
  // stopped and joined before anything they use goes away. A finished watcher's task
  // state lock nests inside this one while the list is pruned.
  std::mutex lateObserversMutex_;
  std::vector<Task<void>> lateObservers_;
};

}  // namespace murmurel
