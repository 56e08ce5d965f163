#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <vector>

#include "worker/engines/whisper_kernels.h"
#include "worker/engines/whisper_mel.h"
#include "worker/engines/whisper_model.h"

namespace murmurel {

class WhisperThreadPool;

struct WhisperComputeOptions {
  // Single-row products round their input to 8-bit blocks and multiply packed weights
  // with integer arithmetic (fast; ~1e-2 relative rounding). Off: every product is f32.
  bool quantizedActivations = true;
};

// Dense building blocks over the thread pool and OpenBLAS.
class WhisperCompute {
 public:
  WhisperCompute(WhisperThreadPool& pool, WhisperComputeOptions options);

  // y (n × rows) = x (n × cols) · Wᵀ + bias
  void linear(const WhisperLinear& layer, const float* x, int64_t n, float* y);
  void matmul(const WhisperMatrix& weight, const float* bias, const float* x, int64_t n, float* y);
  void layerNorm(const WhisperLayerNorm& norm, const float* x, int64_t n, int64_t width, float* y);
  void gelu(float* values, int64_t count);
  WhisperThreadPool& pool() { return pool_; }

 private:
  WhisperThreadPool& pool_;
  WhisperComputeOptions options_;
  std::vector<float> expanded_;
  std::vector<WhisperQ8Vector> rounded_;
};

// The network state of one transcription: the encoded window, the cross-attention keys
// and values computed from it, and the decoder's self-attention cache.
class WhisperSession {
 public:
  WhisperSession(const WhisperModel& model, WhisperThreadPool& pool, WhisperComputeOptions options = {});

  // Encodes mel frames [startFrame, startFrame + 2·ctx), reading zeros past the end of
  // the spectrogram, with an audio context of `ctx` positions (≤ n_audio_ctx).
  // Clears the decoder cache. Throws CancellationError between layers once stopped.
  void encode(std::stop_token token, const WhisperMelSpectrogram& mel, int64_t startFrame, int ctx);
  std::span<const float> encoderOutput() const { return encoded_; }
  int audioContext() const { return ctx_; }

  // Runs `tokens` at positions [position, position + n) over the cache (which then holds
  // positions 0 … position + n − 1) and returns n_vocab logits for each listed row
  // (0 … n − 1), one after the other.
  void decode(std::stop_token token, std::span<const int32_t> tokens, int position,
              std::span<const int> logitRows, std::vector<float>& logits);

 private:
  void attend(const float* q, const float* keys, const float* values, int64_t queries,
              int64_t firstQueryPosition, int64_t keyCount, bool causal, float* out);

  const WhisperModel& model_;
  WhisperCompute compute_;
  int64_t s_;
  int ctx_ = 0;
  std::vector<float> encoded_;
  std::vector<std::vector<float>> crossKeys_;
  std::vector<std::vector<float>> crossValues_;
  std::vector<std::vector<float>> selfKeys_;
  std::vector<std::vector<float>> selfValues_;
};

}  // namespace murmurel
