/*
 * Turns one speech probability per 512-sample window into speech segments in sample positions. A
 * single pass over the windows opens a segment when the threshold is reached, closes it after
 * enough low-probability windows, and cuts over-long segments at their last long pause or, lacking
 * one, at the current window. Later passes merge segments closer than 200 ms, drop those shorter
 * than the minimum speech and pad the rest, splitting the gap when neighbours are too close for
 * full padding. Segment positions are multiples of the window before padding, and the last one may
 * reach past the real audio up to windows × 512.
 */
#include "worker/engines/vad_segments.h"

#include <algorithm>

namespace murmurel {

namespace {

constexpr std::int64_t kSampleRate = 16000;
constexpr std::int64_t kWindow = 512;
// Silence shorter than this (98 ms) never becomes a split point for an over-long segment.
constexpr std::int64_t kSplitGap = 1568;
// Segments closer than 200 ms are one utterance.
constexpr std::int64_t kMergeGap = 3200;
constexpr float kUnlimitedSpeechS = 100000.0f;

// Truncates: 30 ms gives 480 samples, 100 ms gives 1600, 250 ms gives 4000.
std::int64_t msToSamples(std::int32_t ms) { return kSampleRate * ms / 1000; }

}  // namespace

std::int64_t vadSamplesToCentiseconds(std::int64_t samples) {
  // samples / 16000 * 100 + 0.5, truncated; the positions are never negative.
  return (samples + 80) / 160;
}

std::int64_t VadSpeechSegment::startCentiseconds() const { return vadSamplesToCentiseconds(startSample); }
std::int64_t VadSpeechSegment::endCentiseconds() const { return vadSamplesToCentiseconds(endSample); }

std::vector<VadSpeechSegment> vadSpeechSegments(std::span<const float> probabilities,
                                                const VadSegmentParameters& parameters) {
  const float threshold = parameters.threshold;
  // Hysteresis: once speaking, only a clearly lower probability counts as silence.
  const float silenceBelow = std::max(threshold - 0.15f, 0.01f);
  const std::int64_t minSpeech = msToSamples(parameters.minSpeechDurationMs);
  const std::int64_t minSilence = msToSamples(parameters.minSilenceDurationMs);
  const std::int64_t pad = msToSamples(parameters.speechPadMs);
  const bool limited = parameters.maxSpeechDurationS <= kUnlimitedSpeechS;
  // Infinity and any value above 100000 s give unlimited speech, and maxSpeech is then never read.
  const std::int64_t maxSpeech =
      limited ? kSampleRate * static_cast<std::int64_t>(parameters.maxSpeechDurationS) - kWindow - 2 * pad : 0;
  // Counted in whole windows, so this can exceed the real recording by up to 511 samples.
  const auto audioLength = static_cast<std::int64_t>(probabilities.size()) * kWindow;

  std::vector<VadSpeechSegment> segments;
  bool speaking = false;
  std::int64_t start = 0;
  // Zero can mean none because a silence is only noted after the window that started the segment,
  // so it always begins past sample 0.
  std::int64_t tentativeEnd = 0;  // where the current silence began, 0 while none
  std::int64_t lastSplitPoint = 0;  // end of the last silence long enough to split at
  std::int64_t resumeAt = 0;        // where speech came back after that silence

  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    const float p = probabilities[i];
    const auto s = static_cast<std::int64_t>(i) * kWindow;

    // Speech returning cancels the silence; resumeAt is moved only if it does not already lie past
    // the last split point.
    if (p >= threshold && tentativeEnd != 0) {
      tentativeEnd = 0;
      if (resumeAt < lastSplitPoint) resumeAt = s;
    }
    if (p >= threshold && !speaking) {
      speaking = true;
      start = s;
      // The window that opens a segment is not checked against the cap or for silence.
      continue;
    }
    if (speaking && limited && s - start > maxSpeech) {
      if (lastSplitPoint != 0) {
        // Cut at the last real pause and carry on from where speech resumed.
        segments.push_back({start, lastSplitPoint});
        // If speech has not come back since the pause the segment stops; otherwise a new one goes
        // on from where speech resumed.
        if (resumeAt < lastSplitPoint) {
          speaking = false;
        } else {
          start = resumeAt;
        }
        lastSplitPoint = resumeAt = tentativeEnd = 0;
      } else {
        // With no usable pause the segment is cut hard at this window, and the next window at or
        // above the threshold opens a new one.
        segments.push_back({start, s});
        lastSplitPoint = resumeAt = tentativeEnd = 0;
        speaking = false;
        continue;
      }
    }
    if (p < silenceBelow && speaking) {
      if (tentativeEnd == 0) tentativeEnd = s;
      // A pause becomes a split point once it is over 1568 samples, four windows after it began;
      // with the default 100 ms silence the segment ends in that same window, so split points only
      // survive longer minimum silences.
      if (s - tentativeEnd > kSplitGap) lastSplitPoint = tentativeEnd;
      // With 100 ms (1600 samples) the windows 0, 512, 1024 and 1536 past the silence's start keep
      // the segment open and the fifth ends it.
      if (s - tentativeEnd < minSilence) continue;
      // Strictly longer than the minimum: 8 windows (4096 samples) pass a 4000-sample minimum, 7
      // windows (3584) do not.
      if (tentativeEnd - start > minSpeech) segments.push_back({start, tentativeEnd});
      lastSplitPoint = resumeAt = tentativeEnd = 0;
      speaking = false;
    }
  }
  // A segment still open at the end closes at the end of the last window.
  if (speaking && audioLength - start > minSpeech) segments.push_back({start, audioLength});

  std::vector<VadSpeechSegment> merged;
  for (const VadSpeechSegment& segment : segments) {
    // A gap of 2560 samples merges; 3584 does not.
    if (!merged.empty() && segment.startSample - merged.back().endSample < kMergeGap) {
      merged.back().endSample = segment.endSample;
    } else {
      merged.push_back(segment);
    }
  }
  // Runs after merging, so pieces too short alone survive inside a merged segment.
  std::erase_if(merged, [&](const VadSpeechSegment& s) { return s.endSample - s.startSample < minSpeech; });

  for (std::size_t i = 0; i < merged.size(); ++i) {
    VadSpeechSegment& current = merged[i];
    // Only the first segment's start is padded here; every later start is moved in its
    // predecessor's iteration.
    if (i == 0) current.startSample = std::max<std::int64_t>(current.startSample - pad, 0);
    if (i + 1 < merged.size()) {
      VadSpeechSegment& next = merged[i + 1];
      const std::int64_t gap = next.startSample - current.endSample;
      // With 150 ms padding (2400 samples) a 3584-sample gap is under 4800, so each side takes
      // 1792 and both meet at 12032; an odd gap leaves one sample between them.
      if (gap < 2 * pad) {
        current.endSample += gap / 2;
        next.startSample = std::max<std::int64_t>(next.startSample - gap / 2, 0);
      } else {
        current.endSample = std::min(current.endSample + pad, audioLength);
        next.startSample = std::max<std::int64_t>(next.startSample - pad, 0);
      }
    } else {
      // The last end is clamped to the windowed length, not to the real number of samples.
      current.endSample = std::min(current.endSample + pad, audioLength);
    }
  }
  return merged;
}

}  // namespace murmurel
