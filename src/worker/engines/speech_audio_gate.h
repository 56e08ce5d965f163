#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "worker/engines/vad_segments.h"

namespace murmurel {

class SileroVadModel;

// A boundary of the speech-only audio and the recording position it came from.
struct SpeechTimePoint {
  std::int64_t processedSample = 0;
  std::int64_t originalSample = 0;
  bool operator==(const SpeechTimePoint&) const = default;
};

// The part of a 16 kHz recording worth recognising: the speech segments one after
// the other, each but the last running on 0.1 s past its end, with 0.1 s of zeros
// between them. Long silences never reach the recogniser this way.
struct GatedSpeechAudio {
  static constexpr std::int64_t kOverlapSamples = 1600;
  static constexpr std::int64_t kGapSamples = 1600;

  std::vector<float> samples;
  std::vector<VadSpeechSegment> segments;
  // Start of the first segment in milliseconds; with no speech the whole recording
  // is silence before any speech, so its full length.
  std::int64_t leadingSilenceMs = 0;
  // Ascending in both positions: every segment start and end and every gap end.
  std::vector<SpeechTimePoint> timeMap;

  bool hasSpeech() const { return !segments.empty(); }
  // A position in `samples` mapped back to the recording, linear between the
  // points of the time map (and beyond its ends).
  std::int64_t originalSample(std::int64_t processedSample) const;
};

// Cuts `samples16k` down to `segments`. Segment ends past the recording are clipped.
GatedSpeechAudio cutSpeechAudio(std::span<const float> samples16k, std::span<const VadSpeechSegment> segments);

// Voice-activity detection in front of the recogniser: probabilities, segments, cut.
class SpeechAudioGate {
 public:
  explicit SpeechAudioGate(std::shared_ptr<const SileroVadModel> model, VadSegmentParameters parameters = {});

  // Throws CancellationError when `stop` is requested while the model runs.
  GatedSpeechAudio gate(std::stop_token stop, std::span<const float> samples16k) const;

 private:
  std::shared_ptr<const SileroVadModel> model_;
  VadSegmentParameters parameters_;
};

// The speech engine's answer for a recording without speech, given instead of
// running the recogniser at all.
struct NoSpeechTranscript {
  std::string text;
  std::string language = "unknown";
  float noSpeechProb = 1.0f;
  std::int64_t leadingSilenceMs = 0;
  bool operator==(const NoSpeechTranscript&) const = default;
};

// Present when `audio` holds no speech: recognition is then skipped.
std::optional<NoSpeechTranscript> noSpeechTranscript(const GatedSpeechAudio& audio);

}  // namespace murmurel
