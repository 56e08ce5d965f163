#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "native_runtime/protocol/native_worker_messages.h"

namespace murmurel {

// What one recognition pass yields, from the final request or from a reused eager one.
struct TranscriptionResult {
  std::string text;
  std::string language;
  float noSpeechProb = 0;  // the model's probability that the audio holds no speech
  std::int64_t whisperMs = 0;
  NativeASRSource asrSource = NativeASRSource::final;
  // The worker's scheduling figures, as it reported them.
  std::int64_t asrWaitMs = 0;
  std::int64_t asrBudgetMs = 0;
  bool asrBudgetExceeded = false;
  std::optional<std::int64_t> reusedEagerSequence;
  std::optional<std::string> eagerReuseRejectionReason;
  // The tail measurement of the reuse decision.
  std::optional<std::int64_t> eagerCoverageGapMs;
  std::optional<float> eagerTailRMS;
  std::optional<std::int64_t> leadingSilenceMs;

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
