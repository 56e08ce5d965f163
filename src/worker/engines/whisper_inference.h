#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <initializer_list>
#include <span>
#include <stop_token>
#include <vector>

#include "worker/engines/whisper_gemm.h"
#include "worker/engines/whisper_kernels.h"
#include "worker/engines/whisper_mel.h"
#include "worker/engines/whisper_model.h"

namespace murmurel {

class WhisperThreadPool;

struct WhisperComputeOptions {
  // Single-row products round their input to 8-bit blocks and multiply packed weights
  // with integer arithmetic (fast; ~1e-2 relative rounding). Off: every product is f32.
  bool quantizedActivations = true;
  // Attention keys and values kept as binary16: half the bytes a decoder step reads from
  // them (~5e-4 relative rounding). Off: f32.
  bool halfPrecisionCaches = true;
};

// One product of a group that reads the same input rows: out (n × weight.rows, rows
// apart) = x · weightᵀ + bias, then GELU when `gelu`, added to what out holds when
// `accumulate`.
struct WhisperProduct {
  const WhisperMatrix* weight = nullptr;
  const float* bias = nullptr;  // nullptr: none
  float* out = nullptr;
  bool gelu = false;
  bool accumulate = false;

  static WhisperProduct of(const WhisperLinear& layer, float* out, bool gelu = false, bool accumulate = false) {
    return {&layer.weight, layer.bias.empty() ? nullptr : layer.bias.data(), out, gelu, accumulate};
  }
};

// One row of a layer norm: out = (in − mean) / √(variance + 1e-5) · weight + bias.
void whisperLayerNormRow(const WhisperLayerNorm& norm, const float* in, int64_t width, float* out);

// Dense building blocks over the thread pool and OpenBLAS.
class WhisperCompute {
 public:
  WhisperCompute(WhisperThreadPool& pool, WhisperComputeOptions options);

  // Products of matrices of the same width with the same n × cols input, layer-normed
  // first by `norm` when given. Few rows run as one parallel loop over the packed weights
  // of all of them, each weight row read once for all n inputs; many rows are packed
  // once for all products.
  void products(std::initializer_list<WhisperProduct> items, const float* x, int64_t n,
                const WhisperLayerNorm* norm = nullptr);
  void layerNorm(const WhisperLayerNorm& norm, const float* x, int64_t n, int64_t width, float* y);
  WhisperThreadPool& pool() { return pool_; }
  const WhisperComputeOptions& options() const { return options_; }

 private:
  void rowProducts(std::initializer_list<WhisperProduct> items, const float* x, int64_t n);
  // Products over the packed input (AVX-512), in one parallel loop.
  void widePackedProducts(std::span<const WhisperProduct> items, const float* packed, int64_t n);
  // One product through the BLAS, each thread finishing its own columns.
  void blasProduct(const WhisperProduct& item, const float* x, int64_t n);

  WhisperThreadPool& pool_;
  WhisperComputeOptions options_;
  std::vector<WhisperQ8Vector> rounded_;
  WhisperScratchFloats packed_;  // the input of the current products, packed
  std::vector<float> normed_;
};

// Keys or values of every head for a run of positions, head by head:
// element (head, position, c) at (head · capacity + position) · dh + c.
struct WhisperAttentionCache {
  std::vector<uint8_t> bytes;
  int64_t capacity = 0;  // positions per head
  bool half = false;

  void reset(int64_t heads, int64_t positions, int64_t dh, bool halfPrecision);
  // Stores rows [0, count) of `rows` (count × heads·dh, one position per row) at
  // positions first … first + count − 1.
  void store(const float* rows, int64_t first, int64_t count, int64_t heads, int64_t dh);
  // Stores the dh values of one head at one position.
  void storeHead(const float* row, int64_t position, int64_t head, int64_t dh);
  // Where position `position` of head `h` starts.
  const void* at(int64_t h, int64_t position, int64_t dh) const;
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

  // Candidate sequences that share the decoded prompt: sequences 1 … count − 1 take a
  // copy of the first `length` positions of sequence 0's cache.
  void branch(int count, int length);
  // One token for each of the first tokens.size() sequences, all at `position`, in one
  // pass over the weights; n_vocab logits for each sequence, one after the other.
  void decodeSequences(std::stop_token token, std::span<const int32_t> tokens, int position,
                       std::vector<float>& logits);

  // Bytes of weights and of cached keys and values that one single-token step at
  // `position` reads: what bounds its speed from below.
  struct StepTraffic {
    int64_t weightBytes = 0;
    int64_t cacheBytes = 0;
  };
  StepTraffic stepTraffic(int position) const;

 private:
  // `separate`: row i is the one token of sequence i at `position`; otherwise the rows
  // are consecutive positions of sequence 0.
  void forward(std::stop_token token, std::span<const int32_t> tokens, int position, bool separate,
               std::span<const int> logitRows, std::vector<float>& logits);
  // The caches query i reads (one entry: all queries share it) and, where given, the
  // rows (queries × state) of keys and values each query stores at its own position
  // before it attends: only for queries that each have a cache of their own.
  struct AttentionSources {
    std::vector<WhisperAttentionCache*> keys;
    std::vector<WhisperAttentionCache*> values;
    const float* newKeys = nullptr;
    const float* newValues = nullptr;
  };
  // Query i (row i of q) sits at firstQueryPosition, plus i unless `samePosition`; with
  // `causal` it sees keys up to its own position, otherwise the first keyCount.
  void attend(const float* q, int64_t queries, const AttentionSources& sources, bool samePosition,
              int64_t firstQueryPosition, int64_t keyCount, bool causal, float* out);

  const WhisperModel& model_;
  WhisperCompute compute_;
  int64_t s_;
  int64_t heads_;
  int64_t dh_;
  int ctx_ = 0;
  std::vector<float> encoded_;
  std::vector<WhisperAttentionCache> crossKeys_;
  std::vector<WhisperAttentionCache> crossValues_;
  // [sequence][layer]
  std::vector<std::vector<WhisperAttentionCache>> selfKeys_;
  std::vector<std::vector<WhisperAttentionCache>> selfValues_;
  std::vector<float> runs_;  // attention runs of one call, merged by the last of each head
  std::unique_ptr<std::atomic<int>[]> finished_;  // runs finished per query head
  int64_t finishedCapacity_ = 0;
};

}  // namespace murmurel
