#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/iso8601.h"
#include "dictation/chunked_polish_metrics.h"
#include "dictation/dictation_service_error.h"
#include "dictation/dictation_vocabulary.h"
#include "dictation/eager_transcription_cache.h"
#include "dictation/power_mode.h"
#include "dictation/recording_metrics.h"
#include "dictation/transcription_result.h"
#include "local_model/vocabulary/local_model_dictation_lease.h"
#include "local_model/vocabulary/local_model_lifecycle_snapshot.h"
#include "native_runtime/native_runtime_coordinating.h"
#include "native_runtime/native_runtime_serial_queue.h"

namespace murmurel {

class Clock;
class Logger;
class MainExecutor;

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
    // Where the lifecycle's snapshots are published to the application state.
    MainExecutor* mainExecutor = nullptr;
    std::function<void(const LocalModelLifecycleSnapshot&)> publishLifecycleSnapshot;
    Logger* logger = nullptr;          // nullptr: Logger::shared()
    const Clock* wallClock = nullptr;  // nullptr: the real wall clock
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

  // Every collaborator must outlive the service.
  explicit DictationService(Collaborators collaborators);
  DictationService(const DictationService&) = delete;
  DictationService& operator=(const DictationService&) = delete;

  // MARK: Processing one recording

  // `dictationPermit` is the permit of the dictation's lease; without one the service
  // takes a lease of its own for the processing, and refuses with notInitialized when
  // the lifecycle grants none. Throws DictationServiceException only. A recording
  // without speech is a result with noSpeechDetected, not an error. Stopping `token`
  // cancels the final transcription at its next check (transcriptionFailed).
  ProcessingResult process(std::stop_token token, const RecordingMetrics& recording, PowerMode powerMode,
                           const std::string& sessionId, SystemTime recordingStartWallTime,
                           const std::optional<LocalModelDictationPermit>& dictationPermit);

  // None when a permit is given; otherwise whatever lease the lifecycle grants.
  std::shared_ptr<LocalModelDictationLease> compatibilityLease(const std::optional<LocalModelDictationPermit>& permit);

  // The vocabulary snapshot of one dictation.
  DictationProcessingConfig processingConfig() const;

  // Shuts the worker down, clears the flags and tells the lifecycle that speech is
  // unavailable. Never throws.
  void unload(std::stop_token token);

  // Lower-case hex SHA-256 of the custom words, trimmed, without empty ones, in NFC,
  // sorted by code points and joined by U+001F: the same for the same words in any
  // order, different for a change of case or a duplicate.
  static std::string customWordsFingerprint(const std::vector<std::string>& words);

  // MARK: Eager session bracket

  // Opens the dictation's session in the eager cache; none when it was closed already.
  std::optional<EagerTranscriptionCache::SessionToken> beginEagerTranscriptionSession(const std::string& sessionId);
  // Closes the session for good: its entry goes and later results are refused.
  void finishEagerTranscriptionSession(const std::string& sessionId);
  void cancelChunkedPolishSession(const std::string& sessionId);

  // MARK: Readiness

  // Applies the lifecycle's start snapshot ("startup_validation"). Never throws; a
  // stopped token leaves the flags as they were.
  void initialize(std::stop_token token);
  // Takes a snapshot over into the flags, publishes it on the main executor and logs
  // "local_model_lifecycle_updated".
  void applyLifecycleSnapshot(const LocalModelLifecycleSnapshot& snapshot, std::string_view operation);

  bool isReady() const;
  bool whisperLoaded() const;
  bool llmAvailable() const;

  EagerTranscriptionCache& eagerCache() { return eagerCache_; }
  NativeRuntimeSerialQueue& nativeQueue() { return nativeQueue_; }

  // MARK: Polish error rules

  static bool isPolishTimeout(const std::exception_ptr& error);
  // "llm timeout", "llm worker unavailable", "llm unavailable" or "llm error".
  static std::string polishFallbackReason(const std::exception_ptr& error);

 private:
  struct ChunkedPolishSession {
    std::int64_t invalidationCount = 0;
  };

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
  ChunkedPolishMetrics finishChunkedPolishSession(const std::string& sessionId);
  PolishStepResult runPolishStep(std::stop_token token, const std::string& rawText, PowerMode powerMode,
                                 const DictationProcessingConfig& config, ChunkedPolishMetrics chunkedPolishMetrics);

  // Readiness.
  void refreshCachedNativeRuntimeHealth(std::string_view operation);
  void reportStructuralSpeechFailureIfNeeded(const std::exception_ptr& error, std::string_view operation);

  ProcessingResult finishProcessing(const RecordingMetrics& recording, PowerMode powerMode,
                                    const std::string& sessionId, SystemTime recordingStartWallTime,
                                    const DictationProcessingConfig& config, const TranscriptionResult& transcription,
                                    std::stop_token token);

  Logger& logger() const;

  NativeRuntimeCoordinating& nativeRuntime_;
  LocalModelLifecycleServicing& modelLifecycle_;
  const DictationVocabularyProviding& vocabulary_;
  MainExecutor& mainExecutor_;
  const std::function<void(const LocalModelLifecycleSnapshot&)> publishLifecycleSnapshot_;
  Logger* const logger_;
  const Clock& wallClock_;

  EagerTranscriptionCache eagerCache_;
  NativeRuntimeSerialQueue nativeQueue_;

  mutable std::mutex mutex_;
  std::map<std::string, ChunkedPolishSession> chunkedPolishSessions_;
  bool isReady_ = false;
  bool whisperLoaded_ = false;
  bool llmAvailable_ = false;
};

}  // namespace murmurel
