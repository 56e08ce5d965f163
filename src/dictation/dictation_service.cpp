/*
 * Runs one finished recording to text and keeps the per-session state around it. process opens the
 * final reuse bracket, takes a lease when no permit was given, builds the vocabulary config, and
 * asks the eager cache whether its snapshot can stand in for the final transcription. Otherwise it
 * sends a final request through the serial queue. Blank or no-speech results stop there; the rest
 * go to finishProcessing for polish and metrics. On every failure path, chunked polish is
 * cancelled and the eager session closed before a DictationServiceException is thrown. mutex_
 * guards the chunked-polish map and readiness flags and is released before logging.
 */
#include "dictation/dictation_service.h"

#include <algorithm>
#include <charconv>
#include <span>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/sha256.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "diagnostics/environment.h"
#include "diagnostics/logger.h"
#include "dictation/float_log_value.h"
#include "dictation/session_metrics.h"
#include "local_model/vocabulary/local_model_concurrent_queue.h"
#include "native_runtime/protocol/native_runtime_error.h"

namespace murmurel {
namespace {

using Json = nlohmann::json;
using ReuseDecision = EagerTranscriptionCache::ReuseDecision;

constexpr auto kService = Logger::Component::service;
constexpr double kCorrectionWordConfidence = 0.6;
constexpr double kStyleCorrectionConfidence = 0.7;

// The shortest decimal form that reads back as the same float ("0.6", "1", "nan").
std::string shortestText(float value) {
  char buffer[32];
  // std::to_chars with no precision writes the shortest form that parses back to the same float.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, written.ptr);
}

// An absent gap or RMS is logged as -1 so each JSON field is always a number.
Json gapValue(const ReuseDecision& decision) { return decision.gapMs ? Json(*decision.gapMs) : Json(-1); }
Json tailRMSValue(const ReuseDecision& decision) {
  return decision.tailRMS ? floatLogValue(*decision.tailRMS) : Json(-1.0);
}

// The compatibility lease goes back on every way out of process(), on a task of its
// own on the service's pool: the release waits for the lifecycle, and the caller must not.
class CompatibilityLeaseRelease {
 public:
  // The lease may be null (a permit was given). The destructor then posts nothing.
  CompatibilityLeaseRelease(TaskPool& pool, std::shared_ptr<LocalModelDictationLease> lease)
      : pool_(pool), lease_(std::move(lease)) {}
  // The lease is moved into the posted task, so the release still runs after this guard and
  // process() are gone.
  ~CompatibilityLeaseRelease() {
    if (!lease_) return;
    LocalModelConcurrentQueue::tasksOn(pool_).post([lease = std::move(lease_)] { lease->release(); });
  }
  CompatibilityLeaseRelease(const CompatibilityLeaseRelease&) = delete;
  CompatibilityLeaseRelease& operator=(const CompatibilityLeaseRelease&) = delete;

  // Used only to tell whether the lifecycle granted a lease.
  const LocalModelDictationLease* get() const { return lease_.get(); }

 private:
  TaskPool& pool_;
  std::shared_ptr<LocalModelDictationLease> lease_;
};

}  // namespace

// Each collaborator pointer is dereferenced here, so none may be null. When no environment lookup
// is given, it reads the environment's variables captured by the lambda.
DictationService::DictationService(const Environment& environment, Collaborators collaborators)
    : nativeRuntime_(*collaborators.nativeRuntime),
      modelLifecycle_(*collaborators.modelLifecycle),
      vocabulary_(*collaborators.vocabulary),
      mainExecutor_(environment.mainExecutor),
      publishLifecycleSnapshot_(std::move(collaborators.publishLifecycleSnapshot)),
      logger_(environment.logger),
      wallClock_(environment.wallClock),
      deadlineClock_(environment.monotonicClock),
      pool_(environment.taskPool),
      userDefaults_(environment.userDefaults),
      localeId_(std::move(collaborators.localeId)),
      environment_(collaborators.environment
                       ? std::move(collaborators.environment)
                       : EnvironmentLookup([variables = environment.variables](std::string_view name) {
                           return variableValue(variables, name);
                         })) {}

// ---- Processing one recording ----

ProcessingResult DictationService::process(std::stop_token token, const RecordingMetrics& recording,
                                           PowerMode powerMode, const std::string& sessionId,
                                           SystemTime recordingStartWallTime,
                                           const std::optional<LocalModelDictationPermit>& dictationPermit) {
  logger().info(kService, "Processing " + std::to_string(recording.samples.size()) + " audio samples");
  // Runs before anything can throw. If the session was already closed, reuse is off and "session
  // finalized" becomes the rejection reason below.
  const bool reuseAllowed = prepareFinalEagerReuseSession(sessionId);

  // The guard lives until process() returns or throws, so a lease taken here goes back on every
  // exit.
  const CompatibilityLeaseRelease lease(pool_, compatibilityLease(dictationPermit));
  // Without a permit or a lease there is no admission. The session state is cleared first so
  // nothing of this dictation lingers.
  if (!dictationPermit && lease.get() == nullptr) {
    cancelChunkedPolishSession(sessionId);
    finishEagerTranscriptionSession(sessionId);
    throw DictationServiceException(DictationServiceError::notInitialized);
  }

  DictationProcessingConfig config;
  TranscriptionResult transcription;
  try {
    config = processingConfig();
    // The cache receives the fingerprint of the words the final request will be prompted with,
    // alongside the final samples.
    const std::string fingerprint = customWordsFingerprint(config.allCustomWords);
    const ReuseDecision decision = eagerCache_.reusableResult(sessionId, recording.samples, fingerprint);

    std::optional<TranscriptionResult> reused;
    // A finalized session never reuses, even if the cache's decision says it could.
    if (reuseAllowed) reused = reusableEagerTranscription(decision, recording, sessionId);
    if (reused) {
      transcription = std::move(*reused);
    } else {
      const std::string rejectionReason = reuseAllowed ? decision.reason : "session finalized";
      try {
        transcription = transcribeFinalAfterRejectedEager(token, recording, config.allCustomWords, sessionId,
                                                          rejectionReason, decision);
      } catch (...) {
        const std::exception_ptr error = std::current_exception();
        reportStructuralSpeechFailureIfNeeded(error, "speech_runtime_failure");
        cancelChunkedPolishSession(sessionId);
        finishEagerTranscriptionSession(sessionId);
        throw DictationServiceException(DictationServiceError::transcriptionFailed, localizedDescription(error));
      }
    }
  } catch (const DictationServiceException&) {
    throw;
  } catch (...) {
    // Reading the vocabulary or measuring the tail has no failure of its own; should
    // one throw all the same (out of memory), the dictation still ends cleanly.
    cancelChunkedPolishSession(sessionId);
    finishEagerTranscriptionSession(sessionId);
    throw DictationServiceException(DictationServiceError::processingFailed,
                                    localizedDescription(std::current_exception()));
  }
  // The eager session closes before the speech check, so any late eager result is refused
  // whichever way the dictation ends.
  finishEagerTranscriptionSession(sessionId);

  // Line breaks count as blank too: a lone newline pasted into the target application
  // would act as Enter.
  const bool blank = trimWhitespaceAndNewlines(transcription.text).empty();
  // The comparison is strict. A noSpeechProb of 0.61 rejects the recording; exactly 0.6 goes on to
  // polish.
  if (blank || transcription.noSpeechProb > kNoSpeechThreshold) {
    logger().log(Logger::Level::warn, kService,
                 "No speech detected (noSpeechProb=" + shortestText(transcription.noSpeechProb) + ")");
    // Polish never runs for this dictation, so its chunked session is dropped instead of finished.
    cancelChunkedPolishSession(sessionId);
    return ProcessingResult{"", transcription.text, transcription.language, false, true};
  }

  return finishProcessing(recording, powerMode, sessionId, recordingStartWallTime, config, transcription,
                          std::move(token));
}

ProcessingResult DictationService::finishProcessing(const RecordingMetrics& recording, PowerMode powerMode,
                                                    const std::string& sessionId, SystemTime recordingStartWallTime,
                                                    const DictationProcessingConfig& config,
                                                    const TranscriptionResult& transcription, std::stop_token token) {
  logger().debug(kService, "Using power mode: " + std::string(toString(powerMode)));
  // This only erases the session and returns default, not-attempted metrics. The polish step
  // therefore always starts from "no chunked polish".
  const ChunkedPolishMetrics chunked =
      finishChunkedPolishSession(sessionId, transcription.text, powerMode, config).metrics;
  const PolishStepResult polish =
      runPolishStep(std::move(token), transcription.text, static_cast<std::int64_t>(recording.samples.size()),
                    transcription.asr.leadingSilenceMs, powerMode, config, chunked);

  SessionMetrics metrics;
  metrics.session = sessionId;
  metrics.timestamp = recordingStartWallTime;
  metrics.language = transcription.language;
  metrics.applyRecording(recording);
  metrics.asr = transcription.asr;
  metrics.asrSource = transcription.asrSource;
  metrics.reusedEagerSequence = transcription.reusedEagerSequence;
  metrics.eagerReuseRejectionReason = transcription.eagerReuseRejectionReason;
  metrics.eagerCoverageGapMs = transcription.eagerCoverageGapMs;
  metrics.eagerTailRMS = transcription.eagerTailRMS;
  metrics.llmMs = polish.llmMs;
  // Measured from the recording's start on the wall clock, so the total includes the recording
  // itself as well as processing.
  metrics.totalMs = truncatedMilliseconds(recordingStartWallTime, WallClock::toTimePoint(wallClock_.now()));
  metrics.llmPolished = polish.succeeded;
  metrics.llmFallbackReason = polish.fallbackReason;
  // Counts are in grapheme clusters, not bytes. For example, an emoji with a skin-tone modifier
  // counts once.
  metrics.whisperCharCount = static_cast<std::int64_t>(graphemeCount(transcription.text));
  metrics.polishCharCount = static_cast<std::int64_t>(graphemeCount(polish.text));
  metrics.applyChunkedPolish(polish.chunkedPolishMetrics);
  logSessionMetrics(logger(), metrics);

  return ProcessingResult{polish.text, transcription.text, transcription.language, polish.succeeded, false};
}

std::shared_ptr<LocalModelDictationLease> DictationService::compatibilityLease(
    const std::optional<LocalModelDictationPermit>& permit) {
  // With a permit no lease is taken, and process() does not insist on one.
  if (permit) return nullptr;
  // Asking for a lease is short and must not be abandoned half-way: a lease granted
  // to a caller that stopped listening would only be released by its destructor.
  return modelLifecycle_.acquireDictationLease({});
}

// Duplicates are detected by their NFC form and the first spelling met is kept. Custom words are
// added before corrections, so a user's own spelling wins over a learned correctForm with the same
// normalized text.
DictationProcessingConfig DictationService::processingConfig() const {
  const DictationVocabulary vocabulary = vocabulary_.currentVocabulary();

  DictationProcessingConfig config;
  std::unordered_set<std::string> seen;
  auto addWord = [&](const std::string& word) {
    // insert(...).second is false for a form already seen, so precomposed and decomposed "é" add
    // only one word.
    if (seen.insert(nfcNormalized(word)).second) config.allCustomWords.push_back(word);
  };
  for (const std::string& word : vocabulary.customWords) addWord(word);
  for (const DictationLearnedCorrection& correction : vocabulary.learnedCorrections) {
    if (!correction.isStyle && correction.confidence >= kCorrectionWordConfidence) addWord(correction.correctForm);
  }
  // A second pass over the corrections keeps style rules apart from the word list.
  for (const DictationLearnedCorrection& correction : vocabulary.learnedCorrections) {
    if (correction.isStyle && correction.confidence >= kStyleCorrectionConfidence) {
      config.styleCorrections.push_back(correction);
    }
  }
  config.shortcuts = vocabulary.shortcuts;
  return config;
}

// Whitespace-only words drop out before sorting. The U+001F separator keeps {"ab", "c"} apart from
// {"a", "bc"}, which would join to the same bytes without it.
std::string DictationService::customWordsFingerprint(const std::vector<std::string>& words) {
  std::vector<std::string> normalized;
  normalized.reserve(words.size());
  for (const std::string& word : words) {
    const std::string_view trimmed = trimWhitespaceAndNewlines(word);
    if (!trimmed.empty()) normalized.push_back(nfcNormalized(trimmed));
  }
  // Byte order of UTF-8 is code point order.
  std::sort(normalized.begin(), normalized.end());
  std::string joined;
  for (std::size_t i = 0; i < normalized.size(); ++i) {
    if (i > 0) joined.push_back('\x1f');
    joined += normalized[i];
  }
  // Hashes the joined UTF-8 bytes. An empty word list hashes the empty string.
  return sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()));
}

// ---- Eager session bracket ----

std::optional<EagerTranscriptionCache::SessionToken> DictationService::beginEagerTranscriptionSession(
    const std::string& sessionId) {
  // No token once the session has been closed. In that case the chunked-polish session is not
  // started either.
  std::optional<EagerTranscriptionCache::SessionToken> token = eagerCache_.beginSession(sessionId);
  if (!token) {
    logger().debug(kService, "eager_asr_session_begin_skipped",
                   Json{{"session", sessionId}, {"reason", "session finalized"}});
    return std::nullopt;
  }
  beginChunkedPolishSession(sessionId);
  return token;
}

void DictationService::finishEagerTranscriptionSession(const std::string& sessionId) {
  const bool closed = eagerCache_.closeSession(sessionId);
  logger().debug(kService, "eager_asr_session_closed", Json{{"session", sessionId}, {"closed", closed}});
}

void DictationService::beginChunkedPolishSession(const std::string& sessionId) {
  std::lock_guard lock(mutex_);
  // try_emplace leaves an existing session, with its counts, untouched when begin is called twice.
  chunkedPolishSessions_.try_emplace(sessionId);
}

void DictationService::observeChunkedPolishSnapshot(const std::string& transcript, const std::string& sessionId,
                                                    std::int64_t sequence, PowerMode, const DictationProcessingConfig&) {
  std::int64_t invalidationCount = 0;
  {
    std::lock_guard lock(mutex_);
    // While polish is unavailable, snapshots are ignored and no session entry is touched.
    if (!llmAvailable_) return;
    ChunkedPolishSession& session = chunkedPolishSessions_[sessionId];
    // The chunks start no work: every dictation is polished in one step.
    if (!session.chunker.observeSnapshot(transcript).invalidated) return;
    // Only a snapshot that contradicts the committed chunks counts. The count is copied out so
    // logging happens after the lock is released.
    invalidationCount = ++session.invalidationCount;
  }
  logger().debug(kService, "chunked_polish_invalidated",
                 Json{{"session", sessionId}, {"sequence", sequence}, {"invalidation_count", invalidationCount}});
}

void DictationService::cancelChunkedPolishSession(const std::string& sessionId) {
  std::lock_guard lock(mutex_);
  chunkedPolishSessions_.erase(sessionId);
}

DictationService::ChunkedPolishFinish DictationService::finishChunkedPolishSession(const std::string& sessionId,
                                                                                   const std::string&, PowerMode,
                                                                                   const DictationProcessingConfig&) {
  std::lock_guard lock(mutex_);
  // Erasing discards any invalidation count. The returned finish holds no result and not-attempted
  // metrics.
  chunkedPolishSessions_.erase(sessionId);
  return ChunkedPolishFinish{};
}

std::optional<DictationService::ChunkedPolishSession> DictationService::chunkedPolishSession(
    const std::string& sessionId) const {
  std::lock_guard lock(mutex_);
  const auto found = chunkedPolishSessions_.find(sessionId);
  if (found == chunkedPolishSessions_.end()) return std::nullopt;
  // Returns a copy, so the caller can inspect it without holding mutex_.
  return found->second;
}

// ---- Final transcription and reuse ----

bool DictationService::prepareFinalEagerReuseSession(const std::string& sessionId) {
  // A session that can still be begun is open and reuse is allowed. Otherwise any leftover cached
  // entry is dropped so it cannot be reused.
  if (eagerCache_.beginSession(sessionId)) return true;
  eagerCache_.clearEntry(sessionId);
  logger().info(kService, "final_asr_session_finalized", Json{{"session", sessionId}});
  return false;
}

std::optional<TranscriptionResult> DictationService::reusableEagerTranscription(const ReuseDecision& decision,
                                                                                const RecordingMetrics& recording,
                                                                                const std::string& sessionId) {
  // Reuse needs both the cache's consent and an entry to copy from.
  if (!decision.shouldReuse || !decision.entry) return std::nullopt;
  const EagerTranscriptionCache::Entry& entry = *decision.entry;
  logger().info(kService, "final_asr_reused_eager",
                Json{{"session", sessionId},
                     {"asr_source", toString(NativeASRSource::eagerReused)},
                     {"sequence", entry.sequence},
                     {"covered_sample_count", entry.coveredSampleCount},
                     {"final_sample_count", static_cast<std::int64_t>(recording.samples.size())},
                     {"audio_ms", entry.audioMs},
                     {"gap_ms", gapValue(decision)},
                     {"tail_rms", tailRMSValue(decision)}});
  // The cached transcription is copied and re-labelled as reused. Its rejection reason is cleared
  // because this path accepted it.
  TranscriptionResult result = entry.transcription;
  result.asrSource = NativeASRSource::eagerReused;
  result.reusedEagerSequence = entry.sequence;
  result.eagerReuseRejectionReason.reset();
  result.eagerCoverageGapMs = decision.gapMs;
  result.eagerTailRMS = decision.tailRMS;
  return result;
}

void DictationService::logFinalReuseRejected(const std::string& sessionId, const std::string& rejectionReason,
                                             const ReuseDecision& reuse) {
  logger().info(kService, "final_asr_reuse_rejected",
                Json{{"session", sessionId},
                     {"asr_source", toString(NativeASRSource::eagerSkipped)},
                     {"reason", rejectionReason},
                     {"gap_ms", gapValue(reuse)},
                     {"tail_rms", tailRMSValue(reuse)}});
}

TranscriptionResult DictationService::transcribeFinalAfterRejectedEager(
    std::stop_token token, const RecordingMetrics& recording, const std::vector<std::string>& customWords,
    const std::string& sessionId, const std::string& rejectionReason, const ReuseDecision& reuse) {
  // The rejection is logged first, so every final request is preceded by the reason reuse was
  // refused.
  logFinalReuseRejected(sessionId, rejectionReason, reuse);
  logger().info(kService, "Starting native final transcription",
                Json{{"session", sessionId},
                     {"sample_count", static_cast<std::int64_t>(recording.samples.size())},
                     {"custom_word_count", static_cast<std::int64_t>(customWords.size())}});

  TranscriptionRequest request;
  request.requestId = makeShortId();
  request.sessionId = sessionId;
  request.kind = NativeASRRequestKind::final;
  request.samples = recording.samples;
  // The recording's samples are sent as 16 kHz audio whatever rate they were captured at.
  request.sampleRate = 16000;
  request.promptContext.customWords = customWords;

  // The queue gives the turn back on every path, and drops a response that arrives
  // after the token was stopped; the coordinator admits and ends the call and judges
  // a failure against the generation it started in.
  const NativeTranscriptionResponse response =
      nativeQueue_.run(token, NativeRuntimeSerialQueue::Priority::userInitiated,
                       [&] { return nativeRuntime_.transcribeFinal(token, request); });
  // A response the worker did not accept is treated as unavailable speech. process() wraps it as
  // transcriptionFailed.
  if (!response.accepted) throw NativeRuntimeException(NativeRuntimeError::whisperUnavailable);

  logger().info(kService, "Native transcription complete",
                Json{{"session", sessionId},
                     {"language", response.language},
                     {"char_count", static_cast<std::int64_t>(graphemeCount(response.text))},
                     {"whisper_ms", response.asr.whisperMs},
                     {"asr_source", toString(NativeASRSource::final)},
                     {"eager_reuse_rejection_reason", rejectionReason},
                     {"asr_wait_ms", response.asr.waitMs},
                     {"asr_budget_ms", response.asr.budgetMs},
                     {"asr_budget_exceeded", response.asr.budgetExceeded}});

  TranscriptionResult result;
  result.text = response.text;
  result.language = response.language;
  result.noSpeechProb = response.noSpeechProb;
  result.asr = response.asr;
  result.asrSource = NativeASRSource::final;
  // The final result still carries why reuse was refused and the cache's gap and RMS, so the
  // session metrics record them.
  result.eagerReuseRejectionReason = rejectionReason;
  result.eagerCoverageGapMs = reuse.gapMs;
  result.eagerTailRMS = reuse.tailRMS;
  return result;
}

// ---- Unload ----

void DictationService::unload(std::stop_token token) {
  // Any shutdown failure is only logged, so unload never throws and the flags below are always
  // cleared.
  try {
    // For good: an activation of the models or a request still under way must not bring
    // the worker back once the quit has begun.
    nativeRuntime_.shutdownForGood(std::move(token));
  } catch (...) {
    const std::string error = localizedDescription(std::current_exception());
    logger().log(Logger::Level::error, kService, "Native runtime shutdown failed", error, Json::object());
  }
  {
    std::lock_guard lock(mutex_);
    // The flags are cleared under mutex_ after the shutdown attempt. From then on
    // observeChunkedPolishSnapshot ignores snapshots because polish reads as unavailable.
    isReady_ = false;
    whisperLoaded_ = false;
    llmAvailable_ = false;
  }
  logger().info(kService, "Dictation service unloaded");
}

}  // namespace murmurel
