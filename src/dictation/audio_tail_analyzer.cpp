/*
 * Decides whether the audio after an eager snapshot is a short, quiet tail. evaluateTail rejects
 * invalid inputs first. It then derives the tail's length in samples and milliseconds and checks
 * it against a sample limit taken from maxTailMs. Last, it compares the tail's RMS, computed by
 * rms, with the silence threshold.
 */
#include "dictation/audio_tail_analyzer.h"

#include <cmath>
#include <limits>

#include "dictation/float_log_value.h"

namespace murmurel {
namespace {

// Reported as tailRMS on the paths that stop before the tail is measured.
constexpr float kUnmeasured = std::numeric_limits<float>::infinity();

}  // namespace

float AudioTailAnalyzer::rms(std::span<const float> samples) {
  if (samples.empty()) return 0;
  float sumOfSquares = 0;
  for (float sample : samples) sumOfSquares += sample * sample;
  return std::sqrt(sumOfSquares / static_cast<float>(samples.size()));
}

AudioTailDecision AudioTailAnalyzer::evaluateTail(std::span<const float> finalSamples, std::int64_t coveredSampleCount,
                                                  std::int64_t sampleRate, std::int64_t maxTailMs,
                                                  float silenceThreshold) {
  if (sampleRate < 1) return AudioTailDecision{false, 0, 0, kUnmeasured, "invalid sample rate"};
  if (coveredSampleCount < 0) return AudioTailDecision{false, -1, 0, kUnmeasured, "eager coverage is negative"};

  const auto finalCount = static_cast<std::int64_t>(finalSamples.size());
  const std::int64_t tail = finalCount - coveredSampleCount;
  // For example, a tail of 800 samples at 16000 Hz gives 50 ms. The value is computed before the
  // negative check so that a rejected decision still reports its gap.
  const std::int64_t gapMs = roundedToInt64(static_cast<double>(tail) / static_cast<double>(sampleRate) * 1000.0);
  if (tail < 0) return AudioTailDecision{false, tail, gapMs, kUnmeasured, "eager coverage exceeds final audio"};

  // For example, 16000 Hz and 250 ms give a limit of 4000 samples.
  const std::int64_t limit = roundedToInt64(static_cast<double>(sampleRate) * static_cast<double>(maxTailMs) / 1000.0);
  // Because tail is not negative here, coveredSampleCount is at most the sample count, so the
  // subspan stays in range. RMS is measured before the length check, so "tail too long" still
  // reports it.
  const float tailRMS = rms(finalSamples.subspan(static_cast<std::size_t>(coveredSampleCount)));
  if (tail > limit) return AudioTailDecision{false, tail, gapMs, tailRMS, "tail too long"};
  if (silenceThreshold > tailRMS) return AudioTailDecision{true, tail, gapMs, tailRMS, "tail silent"};
  return AudioTailDecision{false, tail, gapMs, tailRMS, "tail not silent"};
}

}  // namespace murmurel
