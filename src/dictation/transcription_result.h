#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dictation_values/asr_timings.h"
#include "native_runtime/protocol/native_worker_messages.h"

namespace murmurel {

// What one recognition pass yields, from the final request or from a reused eager one.
struct TranscriptionResult {
  std::string text;
  std::string language;
  float noSpeechProb = 0;  // the model's probability that the audio holds no speech
  // The worker's figures, as it reported them.
  AsrTimings asr;
  NativeASRSource asrSource = NativeASRSource::final;
  std::optional<std::int64_t> reusedEagerSequence;
  std::optional<std::string> eagerReuseRejectionReason;
  // The tail measurement of the reuse decision.
  std::optional<std::int64_t> eagerCoverageGapMs;
  std::optional<float> eagerTailRMS;

  bool operator==(const TranscriptionResult&) const = default;
};

// What one dictation yields.
struct ProcessingResult {
  std::string text;     // to insert: polished, or the raw transcript; empty without speech
  std::string rawText;  // as the speech model returned it, untrimmed
  std::string language;
  bool llmPolished = false;
  bool noSpeechDetected = false;

  bool operator==(const ProcessingResult&) const = default;
};

}  // namespace murmurel
