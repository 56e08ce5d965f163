/*
 * Builds, encodes, decodes and logs the per-dictation metrics record. withoutTimestamp holds the
 * single list of keys. logDict returns that list with nulls, and toJson removes the nulls and adds
 * the timestamp. fromJson reads the same keys back and insists on every non-optional one.
 * applyRecording turns the recording's absolute times and sample count into rounded millisecond
 * figures, and applyChunkedPolish copies the chunked-polish figures over. Those two are the only
 * setters here that derive values; the remaining fields are assigned directly by callers.
 */
#include "dictation/session_metrics.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/absolute_time.h"
#include "base/json.h"
#include "diagnostics/logger.h"
#include "dictation/float_log_value.h"

namespace murmurel {
namespace {

using Json = nlohmann::json;

// Generic optional to JSON: the value itself, or null when absent. The float overload below is
// chosen instead for optional<float>.
template <typename T>
Json orNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The tail of a refused eager result may be unmeasured (+infinity) or hold a NaN:
// logged as null like an absent value, so that the entry is still written.
Json orNull(const std::optional<float>& value) { return value ? floatLogValue(*value) : Json(nullptr); }

// Reads an optional number and narrows it to float. A finite magnitude beyond the float range is
// refused with a shape error rather than cast.
std::optional<float> optionalFloat(const Json& object, std::string_view key) {
  const std::optional<double> value = json::optionalDouble(object, key);
  if (!value) return std::nullopt;
  if (std::fabs(*value) > static_cast<double>(std::numeric_limits<float>::max())) {
    throw json::JsonShapeError("\"" + std::string(key) + "\" does not fit a 32-bit float");
  }
  return static_cast<float>(*value);
}

// Every field but the timestamp, as logDict writes it: absent optionals are null.
Json withoutTimestamp(const SessionMetrics& m) {
  // nlohmann::json objects keep keys sorted, so the order of this list does not reach the output.
  // The keys must match those read in fromJson and the test's kLogKeys.
  return {
      {"session", m.session},
      {"build_config", m.buildConfig},
      {"language", m.language},
      {"device_transport", m.deviceTransport},
      {"device_name", m.deviceName},
      {"cold_start_ms", orNull(m.coldStartMs)},
      {"dispatch_ms", orNull(m.dispatchMs)},
      {"ioctl_ms", orNull(m.ioctlMs)},
      {"callback_ms", orNull(m.callbackMs)},
      {"capture_ms", m.captureMs},
      {"leading_silence_ms", orNull(m.asr.leadingSilenceMs)},
      {"whisper_ms", m.asr.whisperMs},
      {"asr_source", std::string(toString(m.asrSource))},
      {"asr_wait_ms", m.asr.waitMs},
      {"asr_budget_ms", m.asr.budgetMs},
      {"asr_budget_exceeded", m.asr.budgetExceeded},
      {"reused_eager_sequence", orNull(m.reusedEagerSequence)},
      {"eager_reuse_rejection_reason", orNull(m.eagerReuseRejectionReason)},
      {"eager_coverage_gap_ms", orNull(m.eagerCoverageGapMs)},
      {"eager_tail_rms", orNull(m.eagerTailRMS)},
      {"llm_ms", m.llmMs},
      {"total_ms", m.totalMs},
      {"llm_polished", m.llmPolished},
      {"llm_fallback_reason", orNull(m.llmFallbackReason)},
      {"whisper_char_count", m.whisperCharCount},
      {"polish_char_count", m.polishCharCount},
      {"chunked_polish_attempted", m.chunkedPolishAttempted},
      {"chunked_polish_used", m.chunkedPolishUsed},
      {"chunked_polish_chunk_count", m.chunkedPolishChunkCount},
      {"chunked_polish_background_chunk_count", m.chunkedPolishBackgroundChunkCount},
      {"chunked_polish_queued_char_count", m.chunkedPolishQueuedCharCount},
      {"chunked_polish_invalidation_count", m.chunkedPolishInvalidationCount},
      {"chunked_polish_post_release_wait_ms", orNull(m.chunkedPolishPostReleaseWaitMs)},
      {"chunked_polish_fallback_reason", orNull(m.chunkedPolishFallbackReason)},
  };
}

}  // namespace

std::int64_t roundedMilliseconds(double earlierSeconds, double laterSeconds) {
  // Today's absolute times are about 8e8 s, where a double resolves 0.12 us: the
  // difference of two readings carries that much noise, enough to turn a gap of
  // exactly 1.5 ms into 1.4999999. Whole microseconds first, then the halves.
  const double micros = std::round((laterSeconds - earlierSeconds) * 1e6);
  // Example: 787'000'000.0015 − 787'000'000.0 comes out near 1.4999999e-3 s. That is 1500 µs after
  // rounding, then 1.5 ms, which rounds away from zero to 2 rather than to 1.
  return roundedToInt64(micros / 1000.0);
}

// Examples: 24 samples give 1.5 ms and round to 2, while 7 samples give 0.4375 ms and round to 0.
std::int64_t captureMilliseconds(std::size_t sampleCount) {
  // count / 16000 * 1000 taken as count / 16, which a double holds exactly: a recording
  // of exactly half a millisecond more must round up, not fall to an error below .5.
  return roundedToInt64(static_cast<double>(sampleCount) / 16.0);
}

// duration_cast truncates toward zero: 1'234'900 µs gives 1234 ms and −1'900 µs gives −1.
std::int64_t truncatedMilliseconds(SystemTime start, SystemTime end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

Json SessionMetrics::logDict() const { return withoutTimestamp(*this); }

Json SessionMetrics::toJson() const {
  Json object = withoutTimestamp(*this);
  // The encoding leaves absent optionals out instead of writing null.
  for (auto it = object.begin(); it != object.end();) {
    it = it->is_null() ? object.erase(it) : std::next(it);
  }
  // The timestamp is added after the null pass, so it is always present.
  object["timestamp"] = absoluteTime(timestamp);
  return object;
}

// Missing required keys and values of the wrong type throw json::JsonShapeError. Absent optional
// keys stay nullopt. Keys not read here are ignored, so a newer encoding with extra keys still
// decodes.
SessionMetrics SessionMetrics::fromJson(const Json& object) {
  SessionMetrics m;
  m.session = json::requireString(object, "session");
  // A double that cannot become a SystemTime is refused instead of being stored wrapped.
  const std::optional<SystemTime> timestamp = systemTimeFromAbsoluteTime(json::requireDouble(object, "timestamp"));
  if (!timestamp) throw json::JsonShapeError("\"timestamp\" is out of range");
  m.timestamp = *timestamp;
  m.buildConfig = json::requireString(object, "build_config");
  m.language = json::requireString(object, "language");
  m.deviceTransport = json::requireString(object, "device_transport");
  m.deviceName = json::requireString(object, "device_name");
  m.coldStartMs = json::optionalInt64(object, "cold_start_ms");
  m.dispatchMs = json::optionalInt64(object, "dispatch_ms");
  m.ioctlMs = json::optionalInt64(object, "ioctl_ms");
  m.callbackMs = json::optionalInt64(object, "callback_ms");
  m.captureMs = json::requireInt64(object, "capture_ms");
  m.asr.leadingSilenceMs = json::optionalInt64(object, "leading_silence_ms");
  m.asr.whisperMs = json::requireInt64(object, "whisper_ms");
  // The source is matched by its logged name, and any other name throws.
  const std::optional<NativeASRSource> source = nativeASRSourceFromString(json::requireString(object, "asr_source"));
  if (!source) throw json::JsonShapeError("\"asr_source\" is not a known source");
  m.asrSource = *source;
  m.asr.waitMs = json::requireInt64(object, "asr_wait_ms");
  m.asr.budgetMs = json::requireInt64(object, "asr_budget_ms");
  m.asr.budgetExceeded = json::requireBool(object, "asr_budget_exceeded");
  m.reusedEagerSequence = json::optionalInt64(object, "reused_eager_sequence");
  m.eagerReuseRejectionReason = json::optionalString(object, "eager_reuse_rejection_reason");
  m.eagerCoverageGapMs = json::optionalInt64(object, "eager_coverage_gap_ms");
  // Uses the local narrowing reader, so 0.1 read back as a double becomes 0.1f again and the round
  // trip compares equal.
  m.eagerTailRMS = optionalFloat(object, "eager_tail_rms");
  m.llmMs = json::requireInt64(object, "llm_ms");
  m.totalMs = json::requireInt64(object, "total_ms");
  m.llmPolished = json::requireBool(object, "llm_polished");
  m.llmFallbackReason = json::optionalString(object, "llm_fallback_reason");
  m.whisperCharCount = json::requireInt64(object, "whisper_char_count");
  m.polishCharCount = json::requireInt64(object, "polish_char_count");
  m.chunkedPolishAttempted = json::requireBool(object, "chunked_polish_attempted");
  m.chunkedPolishUsed = json::requireBool(object, "chunked_polish_used");
  m.chunkedPolishChunkCount = json::requireInt64(object, "chunked_polish_chunk_count");
  m.chunkedPolishBackgroundChunkCount = json::requireInt64(object, "chunked_polish_background_chunk_count");
  m.chunkedPolishQueuedCharCount = json::requireInt64(object, "chunked_polish_queued_char_count");
  m.chunkedPolishInvalidationCount = json::requireInt64(object, "chunked_polish_invalidation_count");
  m.chunkedPolishPostReleaseWaitMs = json::optionalInt64(object, "chunked_polish_post_release_wait_ms");
  m.chunkedPolishFallbackReason = json::optionalString(object, "chunked_polish_fallback_reason");
  return m;
}

// All four intervals start from the press and follow the start call, its return and the first
// sample in turn. Example: a press at 10.0 and a start call at 10.0015 give 1.5 ms, logged as 2.
void SessionMetrics::applyRecording(const RecordingMetrics& recording) {
  deviceTransport = recording.deviceTransport;
  deviceName = recording.deviceName;
  dispatchMs = roundedMilliseconds(recording.pressTimestamp, recording.startCallTimestamp);
  ioctlMs = roundedMilliseconds(recording.startCallTimestamp, recording.startReturnTimestamp);
  // With no first sample, the two intervals that end at it are cleared rather than left over from
  // an earlier recording applied to the same record.
  if (recording.firstSampleTimestamp) {
    callbackMs = roundedMilliseconds(recording.startReturnTimestamp, *recording.firstSampleTimestamp);
    coldStartMs = roundedMilliseconds(recording.pressTimestamp, *recording.firstSampleTimestamp);
  } else {
    callbackMs.reset();
    coldStartMs.reset();
  }
  captureMs = captureMilliseconds(recording.samples.size());
}

// Every chunked-polish field is overwritten, including the optionals, so applying a default
// ChunkedPolishMetrics resets them all.
void SessionMetrics::applyChunkedPolish(const ChunkedPolishMetrics& metrics) {
  chunkedPolishAttempted = metrics.attempted;
  chunkedPolishUsed = metrics.used;
  chunkedPolishChunkCount = metrics.chunkCount;
  chunkedPolishBackgroundChunkCount = metrics.backgroundChunkCount;
  chunkedPolishQueuedCharCount = metrics.queuedCharCount;
  chunkedPolishInvalidationCount = metrics.invalidationCount;
  chunkedPolishPostReleaseWaitMs = metrics.postReleaseWaitMs;
  chunkedPolishFallbackReason = metrics.fallbackReason;
}

void logSessionMetrics(Logger& logger, const SessionMetrics& metrics) {
  // The data is logDict, so absent values appear as explicit null and the entry carries no
  // "timestamp" key of its own.
  logger.info(Logger::Component::service, "session_metrics", metrics.logDict());
}

}  // namespace murmurel
