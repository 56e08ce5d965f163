#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace murmurel {

class WhisperThreadPool;

inline constexpr int kWhisperSampleRate = 16000;
inline constexpr int kWhisperFftSize = 400;
inline constexpr int kWhisperHop = 160;
inline constexpr int64_t kWhisperChunkSamples = 480000;  // 30 s
inline constexpr int64_t kWhisperChunkFrames = 3000;

// The scaled log-mel spectrogram of a clip followed by 30 s of silence, band-major.
struct WhisperMelSpectrogram {
  int bands = 0;
  int64_t frames = 0;            // all frames, silence included
  int64_t framesWithAudio = 0;   // frames that hold real audio; decoding stops there
  std::vector<float> values;     // bands × frames

  float at(int band, int64_t frame) const { return values[static_cast<size_t>(band * frames + frame)]; }
};

// `filters` holds bands × 201 values. Samples that are not finite count as silence.
WhisperMelSpectrogram whisperLogMel(std::span<const float> samples, const std::vector<float>& filters,
                                    int bands, WhisperThreadPool& pool);

}  // namespace murmurel
