#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "worker/engines/whisper_model.h"

namespace murmurel {

// The matrix products of the encoder on the widest vector unit the processor has,
// whatever the BLAS was told to pick: a packed f32 kernel of our own for AVX-512.
// Elsewhere (or while whisperForceNarrowVectors holds) the caller keeps using the BLAS.
bool whisperHasWideGemm();

// What happens to each value v = scale · Σ x·w of a product on its way out:
// v + bias[column], then GELU when `gelu`, then added to what y holds when
// `accumulate` (GELU and accumulate together are not supported).
struct WhisperGemmEpilogue {
  const float* bias = nullptr;
  float scale = 1.0f;
  bool gelu = false;
  bool accumulate = false;
};

// Scratch of floats on 64-byte boundaries, left uninitialised: a 16-lane load from it
// never straddles two cache lines.
struct WhisperFreeFloats {
  void operator()(float* p) const { std::free(p); }
};
using WhisperFloatBuffer = std::unique_ptr<float[], WhisperFreeFloats>;
WhisperFloatBuffer whisperAlignedFloats(int64_t count);

// Scratch that grows to the largest size asked of it and keeps its buffer: one of
// megabytes allocated afresh would come from mmap and page-fault on every use.
class WhisperScratchFloats {
 public:
  // At least `count` floats on a 64-byte boundary; what they held is not kept.
  float* reserve(int64_t count) {
    if (count > capacity_) {
      buffer_ = whisperAlignedFloats(count);
      capacity_ = count;
    }
    return buffer_.get();
  }

 private:
  WhisperFloatBuffer buffer_;
  int64_t capacity_ = 0;
};

// Inputs are packed in blocks of this many rows, column after column.
inline constexpr int64_t kWhisperGemmRowBlock = 12;

// Floats whisperPackGemmInput writes for n rows of k values (whole blocks).
int64_t whisperPackedInputFloats(int64_t n, int64_t k);

// Packs rows [rowBegin, rowEnd) of x (n rows of k values, ldx apart) for
// whisperGemmRows: row i, column c goes to packed[(i / 12) · 12k + 12c + i % 12].
// rowBegin is a multiple of the block; rows from n to the end of their block are zeros.
void whisperPackGemmInput(const float* x, int64_t ldx, int64_t n, int64_t k, int64_t rowBegin, int64_t rowEnd,
                          float* packed);

// y[i·ldy + r] = epilogue(Σ_k x[i][k] · W[r][k]) for rows r in [rowBegin, rowEnd) of
// `w` and inputs i in [0, n), x packed by whisperPackGemmInput: one thread's share of
// y = x · Wᵀ + bias. Weight rows are expanded to f32 a block of columns at a time, into
// a buffer kept per thread. Needs whisperHasWideGemm().
void whisperGemmRows(const WhisperMatrix& w, int64_t rowBegin, int64_t rowEnd, const float* packedX, int64_t n,
                     float* y, int64_t ldy, const WhisperGemmEpilogue& epilogue);

// One head's keys or values packed for whisperAttendQueries: floats per head.
int64_t whisperPackedHeadFloats(int64_t ctx, int64_t dh);
// Keys (ctx rows of dh values, ld apart) and values (the same) of one head.
void whisperPackHeadKeys(const float* keys, int64_t ld, int64_t ctx, int64_t dh, float* packed);
void whisperPackHeadValues(const float* values, int64_t ld, int64_t ctx, int64_t dh, float* packed);

// Scratch whisperAttendQueries needs for its scores.
int64_t whisperAttentionScoreFloats(int64_t ctx);
// out (rows × dh, ldo apart) = softmax(scale · q·kᵀ) · v for `rows` queries (dh values,
// ldq apart) against ctx packed keys and values of one head. `scores` is scratch for
// whisperAttentionScoreFloats(ctx) floats (fastest on a 64-byte boundary). Needs
// whisperHasWideGemm().
void whisperAttendQueries(const float* q, int64_t ldq, int64_t rows, const float* packedKeys,
                          const float* packedValues, int64_t ctx, int64_t dh, float scale, float* scores, float* out,
                          int64_t ldo);

// The f32 multiply-add rate one thread reaches with independent FMAs of 8 (AVX2) or 16
// (AVX-512) lanes, in GFLOP/s (2 per lane); 0 when the processor lacks the unit.
double whisperMeasureFmaPeak(int lanes, double seconds);

}  // namespace murmurel
