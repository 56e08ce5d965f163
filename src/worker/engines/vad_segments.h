#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace murmurel {

struct VadSegmentParameters {
  float threshold = 0.5f;
  std::int32_t minSpeechDurationMs = 250;
  std::int32_t minSilenceDurationMs = 100;
  // Above 100 000 s counts as unlimited.
  float maxSpeechDurationS = std::numeric_limits<float>::infinity();
  std::int32_t speechPadMs = 30;
};

// A stretch of speech in 16 kHz samples, end exclusive, padding included. It may
// reach past the audio into the zero-padded last window.
struct VadSpeechSegment {
  std::int64_t startSample = 0;
  std::int64_t endSample = 0;

  std::int64_t startCentiseconds() const;
  std::int64_t endCentiseconds() const;
  bool operator==(const VadSpeechSegment&) const = default;
};

// Rounds a 16 kHz sample position to the nearest centisecond, halves up.
std::int64_t vadSamplesToCentiseconds(std::int64_t samples);

// Speech segments from per-window speech probabilities (one per 512 samples):
// hysteresis between the threshold and 0.15 below it, minimum silence to end a
// segment, minimum speech to keep one, a cap on segment length, then segments
// less than 200 ms apart merged, short ones dropped and the rest padded.
std::vector<VadSpeechSegment> vadSpeechSegments(std::span<const float> probabilities,
                                                const VadSegmentParameters& parameters = {});

}  // namespace murmurel
