#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace murmurel {

// Element types a Whisper-format model file may store a tensor in. The values are the
// codes written in each tensor record.
enum class WhisperTensorType : int32_t {
  f32 = 0,
  f16 = 1,
  q4_0 = 2,
  q4_1 = 3,
  q5_0 = 6,
  q5_1 = 7,
  q8_0 = 8,
};

std::optional<WhisperTensorType> whisperTensorTypeFromCode(int32_t code);
std::string_view whisperTensorTypeName(WhisperTensorType type);

// Values per block (1 for the float types, 32 for the block-quantized ones).
int64_t whisperBlockValues(WhisperTensorType type);
// Bytes one block occupies in the file.
int64_t whisperBlockBytes(WhisperTensorType type);
bool whisperIsQuantized(WhisperTensorType type);

// IEEE binary16 to binary32, exact for every input (subnormals, infinities, NaN).
float whisperHalfToFloat(uint16_t half);
// Round-to-nearest-even binary32 to binary16.
uint16_t whisperFloatToHalf(float value);

// Expands `count` values (a multiple of the type's block size) stored at `source`.
void whisperDequantizeRow(WhisperTensorType type, const uint8_t* source, float* destination,
                          int64_t count);

}  // namespace murmurel
