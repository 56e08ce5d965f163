#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/iso8601.h"
#include "dictation/chunked_polish_metrics.h"
#include "dictation/recording_metrics.h"
#include "dictation_values/asr_timings.h"
#include "native_runtime/protocol/native_worker_messages.h"

namespace murmurel {

class Logger;

// Where the time of one dictation went and what became of its text: one
// "session_metrics" log entry per dictation that reaches the polish stage.
struct SessionMetrics {
  std::string session;
  SystemTime timestamp;  // wall-clock start of the recording
  std::string buildConfig = "release";
  std::string language;
  std::string deviceTransport;
  std::string deviceName;
  std::optional<std::int64_t> coldStartMs;  // press -> first sample
  std::optional<std::int64_t> dispatchMs;   // press -> start call
  std::optional<std::int64_t> ioctlMs;      // start call -> its return
  std::optional<std::int64_t> callbackMs;   // start return -> first sample
  std::int64_t captureMs = 0;               // length of the recording
  AsrTimings asr;
  NativeASRSource asrSource = NativeASRSource::final;
  std::optional<std::int64_t> reusedEagerSequence;
  std::optional<std::string> eagerReuseRejectionReason;
  std::optional<std::int64_t> eagerCoverageGapMs;
  std::optional<float> eagerTailRMS;
  std::int64_t llmMs = 0;
  std::int64_t totalMs = 0;
  bool llmPolished = false;
  std::optional<std::string> llmFallbackReason;
  std::int64_t whisperCharCount = 0;  // characters of the transcript as recognised
  std::int64_t polishCharCount = 0;   // characters of the final text
  bool chunkedPolishAttempted = false;
  bool chunkedPolishUsed = false;
  std::int64_t chunkedPolishChunkCount = 0;
  std::int64_t chunkedPolishBackgroundChunkCount = 0;
  std::int64_t chunkedPolishQueuedCharCount = 0;
  std::int64_t chunkedPolishInvalidationCount = 0;
  std::optional<std::int64_t> chunkedPolishPostReleaseWaitMs;
  std::optional<std::string> chunkedPolishFallbackReason;

  bool operator==(const SessionMetrics&) const = default;

  // Snake-case keys; absent optionals are left out; "timestamp" is seconds since 2001.
  // fromJson requires every other key and throws json::JsonShapeError.
  nlohmann::json toJson() const;
  static SessionMetrics fromJson(const nlohmann::json& object);

  // The log entry's data: every key but "timestamp" (the entry has its own time), an
  // absent optional as an explicit null.
  nlohmann::json logDict() const;

  // The device and the capture timings of the recording.
  void applyRecording(const RecordingMetrics& recording);
  void applyChunkedPolish(const ChunkedPolishMetrics& metrics);
};

// (later - earlier) seconds in milliseconds, rounded to the nearest, halves away from
// zero; negative when the two are out of order.
std::int64_t roundedMilliseconds(double earlierSeconds, double laterSeconds);
// The length of a 16 kHz recording in milliseconds, rounded the same way.
std::int64_t captureMilliseconds(std::size_t sampleCount);
// (end - start) in whole milliseconds, truncated toward zero.
std::int64_t truncatedMilliseconds(SystemTime start, SystemTime end);

// Writes the "session_metrics" entry: level info, component service, data logDict().
void logSessionMetrics(Logger& logger, const SessionMetrics& metrics);

}  // namespace murmurel
