#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace murmurel {

// Whether the audio after an eager snapshot is a short silent tail, so that the
// snapshot's transcript may stand for the whole recording.
struct AudioTailDecision {
  bool shouldReuse = false;
  // Final sample count minus covered count; -1 for a negative covered count, 0 for an
  // invalid sample rate.
  std::int64_t tailSampleCount = 0;
  std::int64_t gapMs = 0;  // 0 on the two invalid-input paths
  float tailRMS = 0;       // +infinity when the tail was not measured
  // "tail silent", "tail not silent", "tail too long", "eager coverage exceeds final
  // audio", "eager coverage is negative" or "invalid sample rate".
  std::string reason;

  bool operator==(const AudioTailDecision&) const = default;
};

// Stateless; safe from any thread.
struct AudioTailAnalyzer {
  // The tail is silent when it is at most `maxTailMs` long and `silenceThreshold` is
  // strictly above its RMS, so a tail holding a NaN is never silent.
  static AudioTailDecision evaluateTail(std::span<const float> finalSamples, std::int64_t coveredSampleCount,
                                        std::int64_t sampleRate, std::int64_t maxTailMs, float silenceThreshold);

  // Root mean square, the squares summed in single precision in sample order as the
  // reuse rule was tuned with; 0 for no samples.
  static float rms(std::span<const float> samples);
};

}  // namespace murmurel
