/*
 * Converts between IEEE binary16 and binary32, and expands rows stored in a Whisper model's tensor
 * types into floats. Half-to-float uses a 65536-entry table that the slow bit-level converter
 * fills on first use. The f16 path and every block scale in the dequantizer index that same table.
 * The block helpers describe each type's layout: each quantized type packs 32 values behind a
 * little-endian half scale, so a row of n values takes n / 32 blocks of the listed byte size.
 */
#include "worker/engines/whisper_quantization.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

namespace murmurel {

namespace {

// Values per block for every quantized type; whisperBlockValues and the dequantizer's block loop
// both use it.
constexpr int kBlock = 32;

// Reads byte by byte in little-endian order, so packed data needs no alignment and the host byte
// order does not matter.
uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t readU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Bit-level conversion, used only to fill the table. For normal values the exponent is rebiased
// from 15 to 127 and the 10 mantissa bits move to the top of the 23-bit field: 0x3c00 has exponent
// 15, which gives float exponent 127 and the value 1.0.
float halfToFloatSlow(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1fu;
  const uint32_t mantissa = h & 0x3ffu;
  uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // Subnormal half: value = mantissa * 2^-24, normal as a float.
      float value = std::ldexp(static_cast<float>(mantissa), -24);
      return sign ? -value : value;
    }
  } else if (exponent == 31) {
    // Exponent 31 keeps its mantissa, so infinities stay infinite and NaN payloads move up into
    // the float mantissa.
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else {
    bits = sign | ((exponent - 15 + 127) << 23) | (mantissa << 13);
  }
  return std::bit_cast<float>(bits);
}

// 256 KiB, built once; every f16 weight goes through it.
const std::array<float, 65536>& halfTable() {
  // Function-local static: the table is built on the first call, and concurrent first calls wait
  // for that single initialisation.
  static const std::array<float, 65536>* table = [] {
    auto* t = new std::array<float, 65536>();
    for (uint32_t i = 0; i < 65536; ++i) (*t)[i] = halfToFloatSlow(static_cast<uint16_t>(i));
    return t;
  }();
  return *table;
}

}  // namespace

// Maps a stored type code to the enum; any code outside the seven listed, including 4 and 5, gives
// nullopt.
std::optional<WhisperTensorType> whisperTensorTypeFromCode(int32_t code) {
  switch (code) {
    case 0: return WhisperTensorType::f32;
    case 1: return WhisperTensorType::f16;
    case 2: return WhisperTensorType::q4_0;
    case 3: return WhisperTensorType::q4_1;
    case 6: return WhisperTensorType::q5_0;
    case 7: return WhisperTensorType::q5_1;
    case 8: return WhisperTensorType::q8_0;
    default: return std::nullopt;
  }
}

std::string_view whisperTensorTypeName(WhisperTensorType type) {
  switch (type) {
    case WhisperTensorType::f32: return "f32";
    case WhisperTensorType::f16: return "f16";
    case WhisperTensorType::q4_0: return "q4_0";
    case WhisperTensorType::q4_1: return "q4_1";
    case WhisperTensorType::q5_0: return "q5_0";
    case WhisperTensorType::q5_1: return "q5_1";
    case WhisperTensorType::q8_0: return "q8_0";
  }
  return "unknown";
}

int64_t whisperBlockValues(WhisperTensorType type) {
  return whisperIsQuantized(type) ? kBlock : 1;
}

// Sizes match the dequantizer's layouts. q4_0 is a 2-byte scale plus 16 bytes of nibbles (18) and
// q4_1 adds a 2-byte minimum (20). q5_0 and q5_1 add 4 bytes of fifth bits to those (22, 24), and
// q8_0 is a scale plus 32 signed bytes (34).
int64_t whisperBlockBytes(WhisperTensorType type) {
  switch (type) {
    case WhisperTensorType::f32: return 4;
    case WhisperTensorType::f16: return 2;
    case WhisperTensorType::q4_0: return 18;
    case WhisperTensorType::q4_1: return 20;
    case WhisperTensorType::q5_0: return 22;
    case WhisperTensorType::q5_1: return 24;
    case WhisperTensorType::q8_0: return 34;
  }
  return 0;
}

bool whisperIsQuantized(WhisperTensorType type) {
  return type != WhisperTensorType::f32 && type != WhisperTensorType::f16;
}

float whisperHalfToFloat(uint16_t half) { return halfTable()[half]; }

// Handles four ranges of the magnitude bits in turn: inf and NaN, values that round past the
// largest half, results that are subnormal or zero, and normals.
uint16_t whisperFloatToHalf(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t absBits = bits & 0x7fffffffu;
  if (absBits >= 0x7f800000u) {  // inf or NaN
    // A NaN keeps only the quiet bit 0x200 of the half mantissa, so every float NaN becomes a
    // quiet half NaN.
    return static_cast<uint16_t>(sign | 0x7c00u | (absBits > 0x7f800000u ? 0x200u : 0u));
  }
  // 0x477ff000 is 65520, halfway between the largest half, 65504, and 65536. That tie goes to the
  // even neighbour, which is infinity, so everything from 65520 up overflows.
  if (absBits >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // rounds to inf
  // 0x38800000 is 2^-14, the smallest normal half.
  if (absBits < 0x38800000u) {
    // Result is subnormal (or zero): scale into units of 2^-24 and round to nearest even.
    const float magnitude = std::bit_cast<float>(absBits);
    const float units = magnitude * 16777216.0f;  // exact: power-of-two scaling
    // nearbyint rounds in the current rounding mode, which is round-to-nearest-even by default. A
    // magnitude just under 2^-14 can round to 1024 units, which is 0x400, the smallest normal, so
    // no separate case is needed.
    return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::nearbyint(units)));
  }
  const uint32_t mantissa = absBits & 0x7fffffu;
  // Rebias from 127 to 15; the range checks above keep the result between 1 and 30.
  const uint32_t exponent = (absBits >> 23) - 127 + 15;
  uint32_t half = (exponent << 10) | (mantissa >> 13);
  // These are the 13 dropped mantissa bits, and 0x1000 is exactly half a binary16 ulp. Example: 1
  // + 3/2048 leaves rest 0x1000 with half 0x3c01, which is odd, so it rounds up to 0x3c02.
  const uint32_t rest = mantissa & 0x1fffu;
  // A carry out of the mantissa increments the exponent, which gives the next power of two: 0x3bff
  // + 1 = 0x3c00, so a value just under 1 rounds up to 1.0.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;  // may carry into exponent
  return static_cast<uint16_t>(sign | half);
}

// count is taken as a multiple of 32 for the quantized types, and only whole blocks are written.
// Each block advances src by the type's block bytes and dst by 32.
void whisperDequantizeRow(WhisperTensorType type, const uint8_t* src, float* dst, int64_t count) {
  const auto& table = halfTable();
  switch (type) {
    case WhisperTensorType::f32:
      // f32 rows are copied as raw bytes.
      std::memcpy(dst, src, static_cast<size_t>(count) * 4);
      return;
    case WhisperTensorType::f16:
      for (int64_t i = 0; i < count; ++i) dst[i] = table[readU16(src + 2 * i)];
      return;
    default:
      break;
  }
  const int64_t blocks = count / kBlock;
  const int64_t stride = whisperBlockBytes(type);
  for (int64_t b = 0; b < blocks; ++b, src += stride, dst += kBlock) {
    // Every quantized block starts with its scale d stored as a half.
    const float d = table[readU16(src)];
    switch (type) {
      case WhisperTensorType::q4_0: {
        const uint8_t* qs = src + 2;
        // The low nibble of qs[j] is element j and the high nibble is element j + 16; subtracting
        // 8 centres the codes on -8..7. With d = 0.5, byte 0x0f gives element j = (15 - 8)·0.5 =
        // 3.5 and element j + 16 = (0 - 8)·0.5 = -4.
        for (int j = 0; j < 16; ++j) {
          dst[j] = static_cast<float>((qs[j] & 0x0f) - 8) * d;
          dst[j + 16] = static_cast<float>((qs[j] >> 4) - 8) * d;
        }
        break;
      }
      case WhisperTensorType::q4_1: {
        // The _1 types store a minimum m after the scale and add it instead of centring the codes:
        // value = code·d + m.
        const float m = table[readU16(src + 2)];
        const uint8_t* qs = src + 4;
        for (int j = 0; j < 16; ++j) {
          dst[j] = static_cast<float>(qs[j] & 0x0f) * d + m;
          dst[j + 16] = static_cast<float>(qs[j] >> 4) * d + m;
        }
        break;
      }
      case WhisperTensorType::q5_0: {
        // Bit j of qh is the fifth bit of element j, and bit j + 16 is the fifth bit of element j
        // + 16. This gives 5-bit codes 0..31, which q5_0 centres by 16 to -16..15.
        const uint32_t qh = readU32(src + 2);
        const uint8_t* qs = src + 6;
        for (int j = 0; j < 16; ++j) {
          const int lo = (qs[j] & 0x0f) | static_cast<int>(((qh >> j) & 1u) << 4);
          const int hi = (qs[j] >> 4) | static_cast<int>(((qh >> (j + 16)) & 1u) << 4);
          dst[j] = static_cast<float>(lo - 16) * d;
          dst[j + 16] = static_cast<float>(hi - 16) * d;
        }
        break;
      }
      case WhisperTensorType::q5_1: {
        const float m = table[readU16(src + 2)];
        const uint32_t qh = readU32(src + 4);
        const uint8_t* qs = src + 8;
        for (int j = 0; j < 16; ++j) {
          const int lo = (qs[j] & 0x0f) | static_cast<int>(((qh >> j) & 1u) << 4);
          const int hi = (qs[j] >> 4) | static_cast<int>(((qh >> (j + 16)) & 1u) << 4);
          dst[j] = static_cast<float>(lo) * d + m;
          dst[j + 16] = static_cast<float>(hi) * d + m;
        }
        break;
      }
      case WhisperTensorType::q8_0: {
        // The codes are signed bytes, so no offset is subtracted.
        const auto* qs = reinterpret_cast<const int8_t*>(src + 2);
        for (int j = 0; j < kBlock; ++j) dst[j] = static_cast<float>(qs[j]) * d;
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace murmurel
