// Eager transcription while the user still speaks: each snapshot of the recording so
// far is transcribed speculatively, so that processing can skip the final
// transcription when the last snapshot already covers the speech. Nothing of it ever
// reaches the user or the probe; the cache's generations make a late answer harmless.

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/absolute_time.h"
#include "base/cancellation.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "diagnostics/logger.h"
#include "dictation/dictation_service.h"
#include "dictation/float_log_value.h"

namespace murmurel {
namespace {

using Json = nlohmann::json;

}  // namespace

void DictationService::performEagerTranscription(std::stop_token token, std::span<const float> samples,
                                                 const EagerTranscriptionContext& context) {
  const auto sampleCount = static_cast<std::int64_t>(samples.size());
  try {
    TranscriptionRequest request;
    request.requestId = makeShortId();
    request.sessionId = context.sessionId;
    request.sequence = context.sequence;
    request.kind = NativeASRRequestKind::eager;
    request.samples = samples;
    request.sampleRate = 16000;
    request.promptContext.customWords = context.customWords;

    // The queue gives the turn back on every path and turns a stop seen when the turn
    // comes, or after the worker answered, into CancellationError; the coordinator
    // admits and ends the call and judges a failure against its generation.
    const NativeTranscriptionResponse response =
        nativeQueue_.run(token, NativeRuntimeSerialQueue::Priority::background, [&](std::stop_token callToken) {
          return nativeRuntime_.tryTranscribeEager(callToken, request);
        });
    handleEagerTranscription(response, context, sampleCount);
  } catch (const CancellationError&) {
    logEagerSkipped(context.sessionId, context.sequence, "cancelled");
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    reportStructuralSpeechFailureIfNeeded(error, "eager_speech_runtime_failure");
    // A snapshot the quit refused failed at nothing: the dictation ends with the run.
    const bool stoppedByQuit = isStoppedByQuit(error);
    logger().log(stoppedByQuit ? Logger::Level::info : Logger::Level::warn, Logger::Component::service,
                 stoppedByQuit ? "eager_asr_stopped_by_quit" : "eager_asr_failed", localizedDescription(error),
                 Json{{"session", context.sessionId},
                      {"sequence", context.sequence},
                      {"audio_ms", context.audioMs},
                      {"sample_count", sampleCount}});
  }
}

void DictationService::handleEagerTranscription(const NativeTranscriptionResponse& response,
                                                const EagerTranscriptionContext& context, std::int64_t sampleCount) {
  const double now = absoluteTime(WallClock::toTimePoint(wallClock_.now()));
  const EagerSnapshotContext snapshot{context.sessionId, context.sequence, context.audioMs, sampleCount,
                                      std::llround((now - context.startedAt) * 1000.0)};
  if (!response.accepted) {
    logRejectedEagerTranscription(response, snapshot);
    return;
  }
  logEagerSnapshot(response, snapshot);

  EagerTranscriptionCache::Entry entry;
  entry.sessionId = context.sessionId;
  entry.sequence = context.sequence;
  entry.coveredSampleCount = sampleCount;
  entry.audioMs = context.audioMs;
  entry.promptFingerprint = customWordsFingerprint(context.customWords);
  entry.transcription = cachedEagerTranscription(response);
  if (!eagerCache_.store(entry, context.sessionToken)) {
    // The session closed, was opened anew, or holds a newer snapshot already.
    logEagerSkipped(context.sessionId, context.sequence, "session finalized during snapshot");
    return;
  }
  observeChunkedPolishSnapshot(response.text, context.sessionId, context.sequence, context.powerMode, context.config);
}

TranscriptionResult DictationService::cachedEagerTranscription(const NativeTranscriptionResponse& response) {
  TranscriptionResult result;
  result.text = response.text;
  result.language = response.language;
  result.noSpeechProb = response.noSpeechProb;
  result.asr = response.asr;
  result.asrSource = NativeASRSource::eagerReused;
  return result;
}

void DictationService::logEagerSnapshot(const NativeTranscriptionResponse& response,
                                        const EagerSnapshotContext& context) {
  logger().info(Logger::Component::service, "eager_asr_snapshot",
                Json{{"session", context.sessionId},
                     {"sequence", context.sequence},
                     {"audio_ms", context.audioMs},
                     {"sample_count", context.sampleCount},
                     {"whisper_ms", response.asr.whisperMs},
                     {"elapsed_ms", context.elapsedMs},
                     {"language", response.language},
                     {"char_count", static_cast<std::int64_t>(graphemeCount(response.text))},
                     {"no_speech_prob", floatLogValue(response.noSpeechProb)},
                     {"asr_wait_ms", response.asr.waitMs},
                     {"asr_budget_ms", response.asr.budgetMs},
                     {"asr_budget_exceeded", response.asr.budgetExceeded}});
}

void DictationService::logRejectedEagerTranscription(const NativeTranscriptionResponse& response,
                                                     const EagerSnapshotContext& context) {
  logger().info(Logger::Component::service, "eager_asr_skipped",
                Json{{"session", context.sessionId},
                     {"sequence", context.sequence},
                     {"reason", response.skippedReason.value_or("not accepted")},
                     {"audio_ms", context.audioMs},
                     {"sample_count", context.sampleCount},
                     {"elapsed_ms", context.elapsedMs},
                     {"asr_wait_ms", response.asr.waitMs},
                     {"asr_budget_ms", response.asr.budgetMs},
                     {"asr_budget_exceeded", response.asr.budgetExceeded}});
}

void DictationService::logEagerSkipped(const std::string& sessionId, std::int64_t sequence, std::string_view reason) {
  logger().debug(Logger::Component::service, "eager_asr_skipped",
                 Json{{"session", sessionId}, {"sequence", sequence}, {"reason", reason}});
}

}  // namespace murmurel
