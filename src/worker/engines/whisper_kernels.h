#pragma once

#include <cstdint>
#include <vector>

#include "worker/engines/whisper_quantization.h"

namespace murmurel {

// An input vector rounded to 8-bit blocks of 32 for integer dot products with
// block-quantized weight rows: value j of block b is about scale[b] · q[32b + j].
struct WhisperQ8Vector {
  std::vector<float> scale;
  std::vector<float> sum;  // scale[b] · Σ q of block b, for the offset term of q4_1/q5_1
  std::vector<int8_t> q;

  void assign(const float* x, int64_t count);
};

// Dot product of one stored weight row of `count` values with an f32 vector.
// `x8` must hold the same vector rounded by WhisperQ8Vector when `type` is block-quantized.
float whisperDotRow(WhisperTensorType type, const uint8_t* row, int64_t count, const float* x,
                    const WhisperQ8Vector* x8);

// whisperDotRow of one block-quantized row with each of n rounded inputs (out[i]).
void whisperDotRowMany(WhisperTensorType type, const uint8_t* row, int64_t count, const WhisperQ8Vector* x8, int n,
                       float* out);

// whisperDotRow of rowCount block-quantized rows (rowBytes apart) with one rounded
// input: out[r] for row r, the same values row by row would give.
void whisperDotRows(WhisperTensorType type, const uint8_t* rows, int64_t rowBytes, int64_t rowCount, int64_t count,
                    const WhisperQ8Vector& x8, float* out);

// The portable versions, used where the processor lacks AVX2/FMA/F16C, and by the tests
// to check the vectorised ones.
float whisperDotRowPortable(WhisperTensorType type, const uint8_t* row, int64_t count,
                            const float* x, const WhisperQ8Vector* x8);

// whisperDequantizeRow with the vector instructions where the processor has them.
void whisperExpandRow(WhisperTensorType type, const uint8_t* row, float* out, int64_t count);

bool whisperHasVectorKernels();

// While forced, nothing wider than AVX2 runs (no AVX-512, no VNNI), whatever the
// processor has: tests run the path of an older processor on any machine. Not meant to
// change while kernels run.
void whisperForceNarrowVectors(bool forced);
bool whisperNarrowVectorsForced();

// Whether the dot products with rounded inputs use AVX-512 VNNI (else AVX2 or portable).
bool whisperHasVnniKernels();

// Mean and variance (over count) of the values, summed in double precision.
void whisperMoments(const float* values, int64_t count, double& mean, double& variance);

// Softmax of `count` values in place.
void whisperSoftmax(float* values, int64_t count);

// log Σ e^v over the values (−inf when every value is −inf).
double whisperLogSumExp(const float* values, int64_t count);
// values[i] = e^(values[i] − shift), for shift at least as large as every value.
void whisperExpShifted(float* values, int64_t count, float shift);

// GELU in its erf form, in place; within 1e-6 of the exact value.
void whisperGelu(float* values, int64_t count);

// What one query head makes of a run of cached positions: out holds
// Σ_j e^(s_j − max)·v_j over the run, with s_j = scale · q·k_j, so that runs of one
// head can be merged afterwards (attention split over the key axis).
struct WhisperAttentionRun {
  float max = 0.0f;
  float sum = 0.0f;  // Σ_j e^(s_j − max)
};

// `keys` and `values` hold `count` positions of `dh` values each, one after the other,
// as f32 or (when `half`) binary16. `scores` is scratch for `count` floats.
WhisperAttentionRun whisperAttendRun(const float* q, const void* keys, const void* values, bool half, int64_t dh,
                                     int64_t count, float scale, float* scores, float* out);

}  // namespace murmurel
