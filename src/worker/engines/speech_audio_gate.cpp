/*
 * Turns 16 kHz audio into speech-only audio for a recogniser. gate runs the model for per-window
 * probabilities, vadSpeechSegments turns those into segments, and cutSpeechAudio joins the
 * segments with silent gaps while recording a time map. originalSample maps a position in the
 * joined audio back to the input. noSpeechTranscript yields a result carrying only the leading
 * silence when the audio has no speech.
 */
#include "worker/engines/speech_audio_gate.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "worker/engines/silero_vad_model.h"

namespace murmurel {

namespace {

// 16000 samples per second over 1000 ms. Divisions by it truncate, so 4640 samples give 290 ms.
constexpr std::int64_t kSamplesPerMs = 16;

}  // namespace

// Interpolates linearly between time-map points and continues one to one before the first point
// and after the last. The strict upper_bound finds right with right.processedSample greater than
// the position and left at or below it, so span is never zero. For example, points (0, 1000) and
// (500, 1500) map 250 to 1250.
std::int64_t GatedSpeechAudio::originalSample(std::int64_t processedSample) const {
  if (timeMap.empty()) return processedSample;
  if (processedSample <= timeMap.front().processedSample) {
    return timeMap.front().originalSample - (timeMap.front().processedSample - processedSample);
  }
  if (processedSample >= timeMap.back().processedSample) {
    return timeMap.back().originalSample + (processedSample - timeMap.back().processedSample);
  }
  auto after = std::upper_bound(timeMap.begin(), timeMap.end(), processedSample,
                                [](std::int64_t p, const SpeechTimePoint& point) { return p < point.processedSample; });
  const SpeechTimePoint& right = *after;
  const SpeechTimePoint& left = *(after - 1);
  const std::int64_t span = right.processedSample - left.processedSample;
  return left.originalSample +
         (processedSample - left.processedSample) * (right.originalSample - left.originalSample) / span;
}

GatedSpeechAudio cutSpeechAudio(std::span<const float> samples16k, std::span<const VadSpeechSegment> segments) {
  GatedSpeechAudio audio;
  const auto length = static_cast<std::int64_t>(samples16k.size());
  for (const VadSpeechSegment& segment : segments) {
    // Segments are clamped to the audio. end is clamped from start, so a reversed segment becomes
    // empty and is dropped.
    const std::int64_t start = std::clamp<std::int64_t>(segment.startSample, 0, length);
    const std::int64_t end = std::clamp<std::int64_t>(segment.endSample, start, length);
    if (end > start) audio.segments.push_back({start, end});
  }
  if (audio.segments.empty()) {
    // With no speech, the whole input counts as leading silence.
    audio.leadingSilenceMs = length / kSamplesPerMs;
    return audio;
  }
  audio.leadingSilenceMs = audio.segments.front().startSample / kSamplesPerMs;

  for (std::size_t i = 0; i < audio.segments.size(); ++i) {
    const VadSpeechSegment& segment = audio.segments[i];
    std::int64_t end = segment.endSample;
    if (i + 1 < audio.segments.size()) {
      // The run-on gives the recogniser the tail of the last word; it never reaches
      // into the next segment, so no audio is heard twice.
      end = std::min({end + GatedSpeechAudio::kOverlapSamples, length, audio.segments[i + 1].startSample});
      // If the next segment starts before this one ends, the min above would fall below the
      // segment's own end; this restores it.
      end = std::max(end, segment.endSample);
    }
    // A silent gap separates segments, so the first segment starts at processed sample 0.
    if (i > 0) audio.samples.insert(audio.samples.end(), GatedSpeechAudio::kGapSamples, 0.0f);
    const auto processedStart = static_cast<std::int64_t>(audio.samples.size());
    // Two points per piece, at the start and at the copied end including any run-on. So
    // originalSample is exact inside each piece and interpolates across the gaps.
    audio.timeMap.push_back({processedStart, segment.startSample});
    audio.samples.insert(audio.samples.end(), samples16k.begin() + segment.startSample, samples16k.begin() + end);
    audio.timeMap.push_back({static_cast<std::int64_t>(audio.samples.size()), end});
  }
  return audio;
}

SpeechAudioGate::SpeechAudioGate(std::shared_ptr<const SileroVadModel> model, VadSegmentParameters parameters)
    : model_(std::move(model)), parameters_(parameters) {
  // A null model is refused here, so gate never has to check it.
  if (!model_) throw std::invalid_argument("SpeechAudioGate needs a model");
}

// The stop token reaches only the model step; segmenting and cutting run to completion.
GatedSpeechAudio SpeechAudioGate::gate(std::stop_token stop, std::span<const float> samples16k) const {
  std::vector<float> probabilities = model_->speechProbabilities(std::move(stop), samples16k);
  std::vector<VadSpeechSegment> segments = vadSpeechSegments(probabilities, parameters_);
  return cutSpeechAudio(samples16k, segments);
}

// Returns nothing when there is speech. Otherwise the transcript carries the leading silence,
// which is the whole input length when no segment survived.
std::optional<NoSpeechTranscript> noSpeechTranscript(const GatedSpeechAudio& audio) {
  if (audio.hasSpeech()) return std::nullopt;
  NoSpeechTranscript transcript;
  transcript.leadingSilenceMs = audio.leadingSilenceMs;
  return transcript;
}

}  // namespace murmurel
