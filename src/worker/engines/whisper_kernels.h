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

// The portable versions, used where the processor lacks AVX2/FMA/F16C, and by the tests
// to check the vectorised ones.
float whisperDotRowPortable(WhisperTensorType type, const uint8_t* row, int64_t count,
                            const float* x, const WhisperQ8Vector* x8);

// whisperDequantizeRow with the vector instructions where the processor has them.
void whisperExpandRow(WhisperTensorType type, const uint8_t* row, float* out, int64_t count);

bool whisperHasVectorKernels();

}  // namespace murmurel
