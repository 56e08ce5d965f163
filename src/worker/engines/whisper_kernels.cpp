/*
 * Computes the numeric kernels of a transcription engine: dot products of quantized, f16 or f32
 * weight rows with an input vector, row expansion to floats, softmax, log-sum-exp, GELU,
 * layer-norm moments and one attention head over a key/value cache. Each public entry checks
 * whisperHasVectorKernels (AVX2, FMA and F16C, detected once) and otherwise runs a scalar loop.
 * Quantized dot products take an input first rounded by WhisperQ8Vector::assign into 32-element
 * blocks of int8 codes, each with a scale and a scaled code sum. They use weight blocks of the
 * q4_0, q4_1, q5_0, q5_1 or q8_0 layouts. They further pick AVX-512 VNNI kernels through useVnni
 * unless whisperForceNarrowVectors has been set.
 */
#include "worker/engines/whisper_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

namespace murmurel {

namespace {

// Elements per quantization block, for weight blocks and for the rounded input's scale and sum
// entries alike; counts are divided by it, so the block kernels ignore any remainder below 32.
constexpr int kBlock = 32;

// Little-endian 16-bit read from any alignment, used for the binary16 scale and offset fields.
uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// memcpy allows an unaligned address; the value comes out in host byte order, which is
// little-endian on the x86 targets these intrinsics require.
uint32_t readU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Unsigned codes 0…15 or 0…31 of one q4/q5 block, in element order.
void unpackCodes(const uint8_t* qs, uint32_t qh, bool fiveBit, int* codes) {
  // Byte j holds element j in its low nibble and element j+16 in its high nibble, so qs[0] = 0xA3
  // gives codes[0] = 3 and codes[16] = 10.
  for (int j = 0; j < 16; ++j) {
    codes[j] = qs[j] & 0x0f;
    codes[j + 16] = qs[j] >> 4;
    if (fiveBit) {
      // Bit j of qh becomes bit 4 of code j, so q5 codes reach 31; a low code of 3 with its bit
      // set becomes 19.
      codes[j] |= static_cast<int>(((qh >> j) & 1u) << 4);
      codes[j + 16] |= static_cast<int>(((qh >> (j + 16)) & 1u) << 4);
    }
  }
}

// Scalar dot product of one quantized weight row with the rounded input. Each block adds d·dx
// times the integer dot of the weight codes and the input codes, corrected for the type's zero
// point or offset. The total is accumulated in double. x8 must hold at least count/32 blocks.
float dotQuantizedPortable(WhisperTensorType type, const uint8_t* row, int64_t count,
                           const WhisperQ8Vector& x8) {
  const int64_t blocks = count / kBlock;
  const int64_t stride = whisperBlockBytes(type);
  double total = 0.0;
  int codes[kBlock];
  for (int64_t b = 0; b < blocks; ++b, row += stride) {
    // Every block layout begins with the binary16 scale d.
    const float d = whisperHalfToFloat(readU16(row));
    // Input block b: its 32 codes and its scale dx.
    const int8_t* xq = x8.q.data() + b * kBlock;
    const float dx = x8.scale[static_cast<size_t>(b)];
    int32_t dot = 0;
    int32_t xsum = 0;
    switch (type) {
      case WhisperTensorType::q8_0: {
        const auto* qs = reinterpret_cast<const int8_t*>(row + 2);
        for (int j = 0; j < kBlock; ++j) dot += qs[j] * xq[j];
        // q8_0 codes are signed already, so no zero-point correction is needed.
        total += static_cast<double>(d * dx) * dot;
        break;
      }
      case WhisperTensorType::q4_0:
      case WhisperTensorType::q5_0: {
        const bool five = type == WhisperTensorType::q5_0;
        // q5_0 keeps its 32 fifth bits in bytes 2–5, before the 16 code bytes; q4_0 has its codes
        // straight after d and passes qh = 0.
        unpackCodes(row + (five ? 6 : 2), five ? readU32(row + 2) : 0, five, codes);
        for (int j = 0; j < kBlock; ++j) {
          dot += codes[j] * xq[j];
          xsum += xq[j];
        }
        // Stored codes are unsigned with a zero point z of 8 (q4) or 16 (q5), and Σ(c−z)·x = Σc·x
        // − z·Σx. A q4_0 block whose codes are all 8 gives dot = 8·xsum, so it contributes 0.
        total += static_cast<double>(d * dx) * (dot - (five ? 16 : 8) * xsum);
        break;
      }
      case WhisperTensorType::q4_1:
      case WhisperTensorType::q5_1: {
        const bool five = type == WhisperTensorType::q5_1;
        // The _1 layouts store an offset m after d, and each weight is d·c + m. The m part of the
        // block is m·Σ(dx·xq), which is the precomputed x8.sum[b].
        const float m = whisperHalfToFloat(readU16(row + 2));
        // In q5_1 the fifth bits sit at bytes 4–7 and the codes at byte 8; in q4_1 the codes start
        // at byte 4.
        unpackCodes(row + (five ? 8 : 4), five ? readU32(row + 4) : 0, five, codes);
        for (int j = 0; j < kBlock; ++j) dot += codes[j] * xq[j];
        total += static_cast<double>(d * dx) * dot + static_cast<double>(m) * x8.sum[static_cast<size_t>(b)];
        break;
      }
      // Float and unknown types add nothing here; whisperDotRowPortable handles f32 and f16 before
      // it calls this function.
      default:
        break;
    }
  }
  return static_cast<float>(total);
}

// ---- AVX2 ------------------------------------------------------------------------------

#define WHISPER_VECTOR __attribute__((target("avx2,fma,f16c")))
// Loops over a fixed number of inputs, unrolled whole so that their arrays of
// accumulators become registers (-O2 leaves them rolled, in memory).
#define WHISPER_UNROLL _Pragma("GCC unroll 16")

// Adds the upper half onto the lower half, then adds pairs within the four remaining lanes, which
// leaves the total in lane 0.
WHISPER_VECTOR inline float horizontalSum(__m256 v) {
  __m128 lo = _mm256_castps256_ps128(v);
  __m128 hi = _mm256_extractf128_ps(v, 1);
  lo = _mm_add_ps(lo, hi);
  __m128 shuf = _mm_movehdup_ps(lo);
  __m128 sums = _mm_add_ps(lo, shuf);
  shuf = _mm_movehl_ps(shuf, sums);
  sums = _mm_add_ss(sums, shuf);
  return _mm_cvtss_f32(sums);
}

// 32 unsigned 4-bit codes in element order from 16 packed bytes.
WHISPER_VECTOR inline __m256i nibbles(const uint8_t* qs) {
  const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs));
  const __m128i low = _mm_and_si128(packed, _mm_set1_epi8(0x0f));
  // The 16-bit shift pulls bits across from the neighbouring byte, so the mask is needed to keep
  // only each byte's own high nibble.
  const __m128i high = _mm_and_si128(_mm_srli_epi16(packed, 4), _mm_set1_epi8(0x0f));
  // Low nibbles fill the lower 128 bits (elements 0–15) and high nibbles the upper 128 bits
  // (elements 16–31), the same order as unpackCodes.
  return _mm256_set_m128i(high, low);
}

// 0x10 in byte j wherever bit j of qh is set.
WHISPER_VECTOR inline __m256i fifthBits(uint32_t qh) {
  // Copies all four bytes of qh into every 32-bit lane.
  const __m256i word = _mm256_set1_epi32(static_cast<int>(qh));
  // The shuffle works within each 128-bit lane. Result bytes 0–7 take qh byte 0, bytes 8–15 take
  // byte 1, bytes 16–23 take byte 2 and bytes 24–31 take byte 3, so byte j holds the qh byte that
  // carries bit j.
  const __m256i spread = _mm256_shuffle_epi8(
      word, _mm256_set_epi64x(0x0303030303030303LL, 0x0202020202020202LL,
                              0x0101010101010101LL, 0x0000000000000000LL));
  // The mask bytes run 0x01, 0x02 … 0x80 and repeat every eight bytes, so byte j tests bit j mod 8
  // of its qh byte.
  const __m256i bitMask = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
  // Comparing against the mask itself gives 0xFF where the tested bit is set and 0 elsewhere.
  const __m256i isSet = _mm256_cmpeq_epi8(_mm256_and_si256(spread, bitMask), bitMask);
  return _mm256_and_si256(isSet, _mm256_set1_epi8(0x10));
}

// Σ u·s over 32 unsigned/signed byte pairs, as 8 int32 lanes converted to float.
WHISPER_VECTOR inline __m256 dotBytes(__m256i unsignedCodes, __m256i signedValues) {
  // maddubs reads its first operand as unsigned and its second as signed, and adds adjacent
  // products into saturating 16-bit sums.
  const __m256i pairs = _mm256_maddubs_epi16(unsignedCodes, signedValues);
  // madd with ones widens to 32 bits by adding adjacent pairs, so each of the 8 lanes holds the
  // sum of four byte products.
  return _mm256_cvtepi32_ps(_mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
}

WHISPER_VECTOR inline float halfValue(const uint8_t* p) { return _cvtsh_ss(readU16(p)); }

// a · b + c, rounded once whatever the compiler would contract: every kernel sums the
// offsets of the blocks the same way.
WHISPER_VECTOR inline float fusedMultiplyAdd(float a, float b, float c) {
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

// Bytes per block: 2 for d, 2 more for m in the _1 types, 4 for the fifth bits in the q5 types,
// then 16 nibble bytes, or 32 signed codes for q8_0. This gives 18, 20, 22, 24 and 34.
template <WhisperTensorType kType>
constexpr int64_t kBlockStride = kType == WhisperTensorType::q4_0   ? 18
                                 : kType == WhisperTensorType::q4_1 ? 20
                                 : kType == WhisperTensorType::q5_0 ? 22
                                 : kType == WhisperTensorType::q5_1 ? 24
                                                                    : 34;

// Σ over blocks of d·dx·Σ code·xq, plus the per-block offset term, for one block type
// and kRows rounded inputs at once (out[i] for input i). Each weight block is unpacked
// once and multiplied with every input, so a batch of candidates costs little more
// arithmetic per weight than one. The number of inputs is a template argument so that
// the accumulators and offsets of every input stay in registers: a loop over a run-time
// count keeps them in stack arrays and stores and reloads them for every block.
// Written once for two instruction sets (a target is fixed per function, not per
// instantiation): FIFTH(qh) spreads the fifth bits, DOT(u, s) is dotBytes.
#define WHISPER_DOT_BLOCKS(NAME, TARGET, FIFTH, DOT) \
template <WhisperTensorType kType, int kRows> \
TARGET void NAME(const uint8_t* row, int64_t blocks, const WhisperQ8Vector* x8, float* out) { \
  constexpr int64_t kStride = kBlockStride<kType>; \
  __m256 acc[kRows]; \
  float offsets[kRows]; \
  const int8_t* xq[kRows]; \
  const float* scales[kRows]; \
  const float* sums[kRows]; \
  WHISPER_UNROLL for (int i = 0; i < kRows; ++i) { \
    acc[i] = _mm256_setzero_ps(); \
    offsets[i] = 0.0f; \
    xq[i] = x8[i].q.data(); \
    scales[i] = x8[i].scale.data(); \
    sums[i] = x8[i].sum.data(); \
  } \
  for (int64_t b = 0; b < blocks; ++b, row += kStride) { \
    const float d = halfValue(row); \
    __m256i w; \
    float offsetFactor = 0.0f;  /* the block's offset term is offsetFactor · sums[i][b] */ \
    if constexpr (kType == WhisperTensorType::q8_0) { \
      w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 2)); \
    } else if constexpr (kType == WhisperTensorType::q4_0) { \
      w = nibbles(row + 2); \
      offsetFactor = -8.0f * d;  /* sums[i][b] = dx·Σq: the −8 of every code in one multiply */ \
    } else if constexpr (kType == WhisperTensorType::q5_0) { \
      w = _mm256_or_si256(nibbles(row + 6), FIFTH(readU32(row + 2))); \
      offsetFactor = -16.0f * d; \
    } else if constexpr (kType == WhisperTensorType::q4_1) { \
      w = nibbles(row + 4); \
      offsetFactor = halfValue(row + 2); \
    } else { \
      w = _mm256_or_si256(nibbles(row + 8), FIFTH(readU32(row + 4))); \
      offsetFactor = halfValue(row + 2); \
    } \
    /* maddubs multiplies unsigned by signed bytes: q8_0 moves the weight's sign onto x. */ \
    const __m256i magnitude = kType == WhisperTensorType::q8_0 ? _mm256_sign_epi8(w, w) : w; \
    WHISPER_UNROLL for (int i = 0; i < kRows; ++i) { \
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq[i] + b * kBlock)); \
      const __m256 dot = DOT(magnitude, kType == WhisperTensorType::q8_0 ? _mm256_sign_epi8(x, w) : x); \
      acc[i] = _mm256_fmadd_ps(dot, _mm256_set1_ps(d * scales[i][b]), acc[i]); \
      if constexpr (kType != WhisperTensorType::q8_0) offsets[i] = fusedMultiplyAdd(offsetFactor, sums[i][b], offsets[i]); \
    } \
  } \
  WHISPER_UNROLL for (int i = 0; i < kRows; ++i) out[i] = horizontalSum(acc[i]) + offsets[i]; \
}

// AVX2 instantiation. For q8_0, sign_epi8(w, w) gives |w| and sign_epi8(x, w) negates x where w <
// 0 and zeroes it where w = 0, so |w|·sign(x, w) = w·x. A weight of −128 stays 0x80, which maddubs
// reads as unsigned 128.
WHISPER_DOT_BLOCKS(dotBlocks, WHISPER_VECTOR, fifthBits, dotBytes)

// With AVX-512 (BW, VL) and VNNI: the fifth bits from a mask, the byte dot products
// in one instruction (sums of two 5-bit codes times bytes never reach the 16-bit
// saturation of maddubs, so both give the same integers).
#define WHISPER_VNNI __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512vnni")))

WHISPER_VNNI inline __m256i fifthBitsVnni(uint32_t qh) {
  // Mask bit j of qh selects byte j, which receives 0x10; all other bytes are zeroed.
  return _mm256_maskz_mov_epi8(static_cast<__mmask32>(qh), _mm256_set1_epi8(0x10));
}

WHISPER_VNNI inline __m256 dotBytesVnni(__m256i unsignedCodes, __m256i signedValues) {
  // dpbusd adds the four unsigned×signed byte products of each 32-bit lane into a zero
  // accumulator, without any 16-bit intermediate.
  return _mm256_cvtepi32_ps(_mm256_dpbusd_epi32(_mm256_setzero_si256(), unsignedCodes, signedValues));
}

// The same block loop as dotBlocks, compiled for the AVX-512 target with the two helpers above.
WHISPER_DOT_BLOCKS(dotBlocksVnni, WHISPER_VNNI, fifthBitsVnni, dotBytesVnni)

// GCC 12's headers start some unmasked 16-lane operations from an undefined register and
// warn about it where they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Where the fields of a block start: the packed low 4 bits of the codes, their fifth bits
// (q5 types) and the offset m (q4_1, q5_1); the scale d is the block's first two bytes.
template <WhisperTensorType kType>
constexpr int64_t kCodesAt = kType == WhisperTensorType::q4_0   ? 2
                             : kType == WhisperTensorType::q4_1 ? 4
                             : kType == WhisperTensorType::q5_0 ? 6
                             : kType == WhisperTensorType::q5_1 ? 8
                                                                : 2;
// The fifth bits follow d directly in q5_0, and follow d and m in q5_1; other types do not use
// this.
template <WhisperTensorType kType>
constexpr int64_t kFifthBitsAt = kType == WhisperTensorType::q5_0 ? 2 : 4;

// Two binary16 values at a and b as lanes 0 and 1.
WHISPER_VNNI inline __m128 halfPair(const uint8_t* a, const uint8_t* b) {
  // a fills the low 16 bits and b the high 16 bits of one integer, so the conversion puts a's
  // value in lane 0 and b's value in lane 1; lanes 2 and 3 become 0.
  return _mm_cvtph_ps(_mm_cvtsi32_si128(static_cast<int>(readU16(a) | (static_cast<uint32_t>(readU16(b)) << 16))));
}

// dotBlocksVnni<kType, 1> of two weight rows with one input at once, each row in one half
// of the 16-lane registers: one instruction does for both rows what the one-row kernel
// does for one, and the two rows' chains of additions interleave. Every lane computes
// what the one-row kernel computes, so both give the same results.
template <WhisperTensorType kType>
WHISPER_VNNI void dotRowPairVnni(const uint8_t* a, const uint8_t* b, int64_t blocks, const WhisperQ8Vector& x8,
                                 float* outA, float* outB) {
  constexpr int64_t kStride = kBlockStride<kType>;
  constexpr bool kFive = kType == WhisperTensorType::q5_0 || kType == WhisperTensorType::q5_1;
  constexpr bool kOffset = kType == WhisperTensorType::q4_1 || kType == WhisperTensorType::q5_1;
  const int8_t* xq = x8.q.data();
  const float* scales = x8.scale.data();
  const float* sums = x8.sum.data();
  // Lanes 0-7 take lane 0 of a pair, lanes 8-15 lane 1.
  const __m512i halves = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
  // [low 128 bits of A twice, of B twice], then every second copy shifted by a nibble.
  const __m512i spread = _mm512_setr_epi64(0, 1, 0, 1, 2, 3, 2, 3);
  // After the permute, qwords 2–3 and 6–7 are shifted right by 4 while 0–1 and 4–5 are not.
  // Masking then leaves A's low nibbles followed by its high nibbles in the lower 256 bits, the
  // same as nibbles(), and the same for B in the upper 256 bits.
  const __m512i shifts = _mm512_setr_epi64(0, 0, 4, 4, 0, 0, 4, 4);
  const __m512i lowNibbles = _mm512_set1_epi8(0x0f);
  // Lanes 0–7 accumulate row A and lanes 8–15 row B.
  __m512 acc = _mm512_setzero_ps();
  // Lane 0 holds A's offset sum and lane 1 B's; lanes 2 and 3 stay zero, because d and m are zero
  // there.
  __m128 offsets = _mm_setzero_ps();
  for (int64_t k = 0; k < blocks; ++k, a += kStride, b += kStride) {
    const __m128 d = halfPair(a, b);
    // d·dx for each row, copied to that row's eight lanes by the halves permutation.
    const __m512 scale = _mm512_permutexvar_ps(halves, _mm512_castps128_ps512(_mm_mul_ps(d, _mm_set1_ps(scales[k]))));
    // The same 32 input codes feed both 256-bit halves.
    const __m512i x = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + k * kBlock)));
    __m512i magnitude;
    __m512i signedX = x;
    if constexpr (kType == WhisperTensorType::q8_0) {
      const __m512i w = _mm512_inserti64x4(
          _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 2))),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2)), 1);
      // abs of −128 stays 0x80, which dpbusd reads as unsigned 128.
      magnitude = _mm512_abs_epi8(w);
      // Negates x where the weight byte's sign bit is set. Unlike sign_epi8, it leaves x unchanged
      // where w is 0, which does not matter because |w| is then 0.
      signedX = _mm512_mask_sub_epi8(x, _mm512_movepi8_mask(w), _mm512_setzero_si512(), x);
    } else {
      // Row B's code bytes go to the upper 128 bits and row A's to the lower.
      const __m256i packed = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b + kCodesAt<kType>),
                                                 reinterpret_cast<const __m128i*>(a + kCodesAt<kType>));
      magnitude = _mm512_permutexvar_epi64(spread, _mm512_castsi256_si512(packed));
      magnitude = _mm512_and_si512(_mm512_srlv_epi64(magnitude, shifts), lowNibbles);
      if constexpr (kFive) {
        // A's 32 fifth bits become mask bits 0–31 and B's become bits 32–63, matching the byte
        // positions of each row's half.
        const auto bits = static_cast<__mmask64>(readU32(a + kFifthBitsAt<kType>) |
                                                 (uint64_t{readU32(b + kFifthBitsAt<kType>)} << 32));
        // Adding 0x10 to a byte of at most 15 is the same as setting its bit 4.
        magnitude = _mm512_mask_add_epi8(magnitude, bits, magnitude, _mm512_set1_epi8(0x10));
      }
    }
    // Each 32-bit lane holds four code·x products; the eight lanes of one half together make that
    // row's block dot product.
    const __m512 dot = _mm512_cvtepi32_ps(_mm512_dpbusd_epi32(_mm512_setzero_si512(), magnitude, signedX));
    acc = _mm512_fmadd_ps(dot, scale, acc);
    if constexpr (kType != WhisperTensorType::q8_0) {
      __m128 factor;
      if constexpr (kOffset) {
        // m of each row, from bytes 2–3 of its block.
        factor = halfPair(a + 2, b + 2);
      } else {
        // The zero-point term as in the one-row kernel: −8·d or −16·d for each row.
        factor = _mm_mul_ps(_mm_set1_ps(kType == WhisperTensorType::q4_0 ? -8.0f : -16.0f), d);
      }
      // Both rows share the input's sum, so one broadcast serves both lanes.
      offsets = _mm_fmadd_ps(factor, _mm_set1_ps(sums[k]), offsets);
    }
  }
  const __m256 low = _mm512_castps512_ps256(acc);
  // The upper eight lanes (row B) are taken through a double cast, because this extract works on
  // 64-bit elements.
  const __m256 high = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc), 1));
  *outA = horizontalSum(low) + _mm_cvtss_f32(offsets);
  *outB = horizontalSum(high) + _mm_cvtss_f32(_mm_movehdup_ps(offsets));
}

// Runs rowCount consecutive weight rows, rowBytes apart, against one input and writes out[r] for
// row r. Rows go in pairs through dotRowPairVnni, and an odd last row goes through the one-row
// VNNI kernel.
template <WhisperTensorType kType>
WHISPER_VNNI void dotRowsVnni(const uint8_t* rows, int64_t rowBytes, int64_t rowCount, int64_t blocks,
                              const WhisperQ8Vector& x8, float* out) {
  // Two rows read side by side are not a stream the hardware prefetchers follow from
  // memory: the pair after next is fetched while this one is worked on (past the last
  // rows too: the caller's next run most likely follows them, and a prefetch never faults).
  constexpr int64_t kAhead = 4;
  int64_t r = 0;
  for (; r + 2 <= rowCount; r += 2) {
    // With kAhead = 4, rows r+4 and r+5 are fetched: at r = 0, rows 4 and 5 load while rows 0 and
    // 1 are computed.
    const uint8_t* from = rows + (r + kAhead) * rowBytes;
    const uint8_t* to = from + 2 * rowBytes;
    // One prefetch per 64-byte cache line across both rows.
    for (const uint8_t* line = from; line < to; line += 64) _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_T0);
    dotRowPairVnni<kType>(rows + r * rowBytes, rows + (r + 1) * rowBytes, blocks, x8, out + r, out + r + 1);
  }
  // For rowCount = 5 the loop covers rows 0–3 and this line handles row 4.
  if (r < rowCount) dotBlocksVnni<kType, 1>(rows + r * rowBytes, blocks, &x8, out + r);
}

#pragma GCC diagnostic pop

// The largest batch with a kernel of its own: the temperature fallback's candidates.
constexpr int kMaxRows = 8;

// Turns the run-time input count n into the block kernels' template count; an n outside 1–8 writes
// nothing.
template <WhisperTensorType kType, bool kVnni>
WHISPER_VECTOR void dotBlocksRows(const uint8_t* row, int64_t blocks, const WhisperQ8Vector* x8, int n, float* out) {
  // This branch reaches code compiled for AVX-512, so it is instantiated with kVnni true only
  // behind a useVnni() check.
  if constexpr (kVnni) {
    switch (n) {
      case 1: return dotBlocksVnni<kType, 1>(row, blocks, x8, out);
      case 2: return dotBlocksVnni<kType, 2>(row, blocks, x8, out);
      case 3: return dotBlocksVnni<kType, 3>(row, blocks, x8, out);
      case 4: return dotBlocksVnni<kType, 4>(row, blocks, x8, out);
      case 5: return dotBlocksVnni<kType, 5>(row, blocks, x8, out);
      case 6: return dotBlocksVnni<kType, 6>(row, blocks, x8, out);
      case 7: return dotBlocksVnni<kType, 7>(row, blocks, x8, out);
      case 8: return dotBlocksVnni<kType, 8>(row, blocks, x8, out);
      default: return;
    }
  }
  switch (n) {
    case 1: return dotBlocks<kType, 1>(row, blocks, x8, out);
    case 2: return dotBlocks<kType, 2>(row, blocks, x8, out);
    case 3: return dotBlocks<kType, 3>(row, blocks, x8, out);
    case 4: return dotBlocks<kType, 4>(row, blocks, x8, out);
    case 5: return dotBlocks<kType, 5>(row, blocks, x8, out);
    case 6: return dotBlocks<kType, 6>(row, blocks, x8, out);
    case 7: return dotBlocks<kType, 7>(row, blocks, x8, out);
    case 8: return dotBlocks<kType, 8>(row, blocks, x8, out);
    default: return;
  }
}

// Checks all four AVX-512 extensions that WHISPER_VNNI compiles for; __builtin_cpu_init prepares
// the data that __builtin_cpu_supports reads.
bool detectVnni() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
}

// Process-wide switch set by whisperForceNarrowVectors; relaxed order is used because the flag
// only chooses a kernel and guards no other data.
std::atomic<bool> narrowForced{false};

bool useVnni() {
  // Hardware detection runs once, through the thread-safe static local. The forced flag is read on
  // every call, so a change takes effect with the next dot product.
  static const bool has = detectVnni();
  return has && !narrowForced.load(std::memory_order_relaxed);
}

// Selects the instantiation for the block type; f32, f16 and other types write nothing.
template <bool kVnni>
WHISPER_VECTOR void dotQuantizedRowsOn(WhisperTensorType type, const uint8_t* row, int64_t blocks,
                                       const WhisperQ8Vector* x8, int n, float* out) {
  switch (type) {
    case WhisperTensorType::q4_0: return dotBlocksRows<WhisperTensorType::q4_0, kVnni>(row, blocks, x8, n, out);
    case WhisperTensorType::q4_1: return dotBlocksRows<WhisperTensorType::q4_1, kVnni>(row, blocks, x8, n, out);
    case WhisperTensorType::q5_0: return dotBlocksRows<WhisperTensorType::q5_0, kVnni>(row, blocks, x8, n, out);
    case WhisperTensorType::q5_1: return dotBlocksRows<WhisperTensorType::q5_1, kVnni>(row, blocks, x8, n, out);
    case WhisperTensorType::q8_0: return dotBlocksRows<WhisperTensorType::q8_0, kVnni>(row, blocks, x8, n, out);
    default: return;
  }
}

// n ≤ kMaxRows inputs.
void dotQuantizedRows(WhisperTensorType type, const uint8_t* row, int64_t count, const WhisperQ8Vector* x8, int n,
                      float* out) {
  // Elements past the last full block are not used.
  const int64_t blocks = count / kBlock;
  if (useVnni()) return dotQuantizedRowsOn<true>(type, row, blocks, x8, n, out);
  dotQuantizedRowsOn<false>(type, row, blocks, x8, n, out);
}

// Without VNNI, the rows run one after another through the one-input AVX2 kernel.
template <WhisperTensorType kType>
WHISPER_VECTOR void dotRowsOf(const uint8_t* rows, int64_t rowBytes, int64_t rowCount, int64_t blocks,
                              const WhisperQ8Vector& x8, float* out) {
  if (useVnni()) return dotRowsVnni<kType>(rows, rowBytes, rowCount, blocks, x8, out);
  for (int64_t r = 0; r < rowCount; ++r) dotBlocks<kType, 1>(rows + r * rowBytes, blocks, &x8, out + r);
}

// Dispatches the many-rows path on block type, with blocks = count/32 for each row.
void dotQuantizedManyRows(WhisperTensorType type, const uint8_t* rows, int64_t rowBytes, int64_t rowCount,
                          int64_t count, const WhisperQ8Vector& x8, float* out) {
  const int64_t blocks = count / kBlock;
  switch (type) {
    case WhisperTensorType::q4_0: return dotRowsOf<WhisperTensorType::q4_0>(rows, rowBytes, rowCount, blocks, x8, out);
    case WhisperTensorType::q4_1: return dotRowsOf<WhisperTensorType::q4_1>(rows, rowBytes, rowCount, blocks, x8, out);
    case WhisperTensorType::q5_0: return dotRowsOf<WhisperTensorType::q5_0>(rows, rowBytes, rowCount, blocks, x8, out);
    case WhisperTensorType::q5_1: return dotRowsOf<WhisperTensorType::q5_1>(rows, rowBytes, rowCount, blocks, x8, out);
    case WhisperTensorType::q8_0: return dotRowsOf<WhisperTensorType::q8_0>(rows, rowBytes, rowCount, blocks, x8, out);
    default: return;
  }
}

// `w` need not be 4-byte aligned: f32 tensors sit wherever the file's packing put them.
WHISPER_VECTOR inline __m256 loadFloats(const uint8_t* p) {
  // Reads eight floats from any byte address.
  return _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Two independent accumulators of 8 lanes each take 16 elements per step, then a scalar tail
// finishes; count = 20 runs one vector step and four scalar steps.
WHISPER_VECTOR float dotF32Vector(const uint8_t* w, const float* x, int64_t count) {
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    acc0 = _mm256_fmadd_ps(loadFloats(w + 4 * i), _mm256_loadu_ps(x + i), acc0);
    acc1 = _mm256_fmadd_ps(loadFloats(w + 4 * i + 32), _mm256_loadu_ps(x + i + 8), acc1);
  }
  float total = horizontalSum(_mm256_add_ps(acc0, acc1));
  for (; i < count; ++i) {
    float v;
    // memcpy lets the tail read an unaligned float as well.
    std::memcpy(&v, w + 4 * i, 4);
    total += v * x[i];
  }
  return total;
}

// Same scheme for binary16 weights: each step converts 16 halves (32 bytes) with F16C.
WHISPER_VECTOR float dotF16Vector(const uint8_t* w, const float* x, int64_t count) {
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256 w0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * i)));
    const __m256 w1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * i + 16)));
    acc0 = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x + i), acc0);
    acc1 = _mm256_fmadd_ps(w1, _mm256_loadu_ps(x + i + 8), acc1);
  }
  float total = horizontalSum(_mm256_add_ps(acc0, acc1));
  for (; i < count; ++i) total += whisperHalfToFloat(readU16(w + 2 * i)) * x[i];
  return total;
}

// Stores 32 floats: scale · code (+ offset) for 32 byte codes.
WHISPER_VECTOR inline void storeBlock(__m256i codes, bool isSigned, float scale, float offset, float* out) {
  const __m256 d = _mm256_set1_ps(scale);
  const __m256 m = _mm256_set1_ps(offset);
  const __m128i halves[2] = {_mm256_castsi256_si128(codes), _mm256_extracti128_si256(codes, 1)};
  for (int h = 0; h < 2; ++h) {
    const __m128i low = halves[h];
    // Moves bytes 8–15 into the low half for the second widening.
    const __m128i high = _mm_unpackhi_epi64(low, low);
    const __m256i a = isSigned ? _mm256_cvtepi8_epi32(low) : _mm256_cvtepu8_epi32(low);
    const __m256i b = isSigned ? _mm256_cvtepi8_epi32(high) : _mm256_cvtepu8_epi32(high);
    _mm256_storeu_ps(out + 16 * h, _mm256_fmadd_ps(_mm256_cvtepi32_ps(a), d, m));
    _mm256_storeu_ps(out + 16 * h + 8, _mm256_fmadd_ps(_mm256_cvtepi32_ps(b), d, m));
  }
}

// Expands whole blocks of one type into 32 floats each. Zero-point types subtract 8 or 16 from the
// codes as bytes and widen them as signed; the _1 types widen unsigned and add m.
template <WhisperTensorType kType>
WHISPER_VECTOR void expandBlocks(const uint8_t* row, float* out, int64_t blocks) {
  constexpr int64_t kStride = kBlockStride<kType>;
  for (int64_t b = 0; b < blocks; ++b, row += kStride, out += kBlock) {
    const float d = halfValue(row);
    if constexpr (kType == WhisperTensorType::q4_0) {
      // Codes 0–15 minus 8 give −8…7, so code 3 expands to −5·d.
      storeBlock(_mm256_sub_epi8(nibbles(row + 2), _mm256_set1_epi8(8)), true, d, 0.0f, out);
    } else if constexpr (kType == WhisperTensorType::q4_1) {
      storeBlock(nibbles(row + 4), false, d, halfValue(row + 2), out);
    } else if constexpr (kType == WhisperTensorType::q5_0) {
      // 5-bit codes 0–31 minus 16 give −16…15.
      storeBlock(_mm256_sub_epi8(_mm256_or_si256(nibbles(row + 6), fifthBits(readU32(row + 2))), _mm256_set1_epi8(16)),
                 true, d, 0.0f, out);
    } else if constexpr (kType == WhisperTensorType::q5_1) {
      storeBlock(_mm256_or_si256(nibbles(row + 8), fifthBits(readU32(row + 4))), false, d, halfValue(row + 2), out);
    } else {
      // q8_0 codes are already signed bytes.
      storeBlock(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 2)), true, d, 0.0f, out);
    }
  }
}

// Dispatches on block type; types other than the five block layouts write nothing.
WHISPER_VECTOR void expandQuantizedVector(WhisperTensorType type, const uint8_t* row, float* out, int64_t count) {
  const int64_t blocks = count / kBlock;
  switch (type) {
    case WhisperTensorType::q4_0: return expandBlocks<WhisperTensorType::q4_0>(row, out, blocks);
    case WhisperTensorType::q4_1: return expandBlocks<WhisperTensorType::q4_1>(row, out, blocks);
    case WhisperTensorType::q5_0: return expandBlocks<WhisperTensorType::q5_0>(row, out, blocks);
    case WhisperTensorType::q5_1: return expandBlocks<WhisperTensorType::q5_1>(row, out, blocks);
    case WhisperTensorType::q8_0: return expandBlocks<WhisperTensorType::q8_0>(row, out, blocks);
    default: return;
  }
}

// Converts eight halves per F16C step, with a scalar tail for the last count mod 8 elements.
WHISPER_VECTOR void expandHalfVector(const uint8_t* row, float* out, int64_t count) {
  int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * i))));
  }
  for (; i < count; ++i) out[i] = whisperHalfToFloat(readU16(row + 2 * i));
}


// e^x for 8 lanes: range reduction by ln 2 and a degree-5 polynomial on [−ln2/2, ln2/2]
// (relative error about 2e-7). Lanes below −87 (−inf included) give 0.
WHISPER_VECTOR inline __m256 exp8(__m256 x) {
  // Lanes under −87 are marked here and zeroed at the end.
  const __m256 tooSmall = _mm256_cmp_ps(x, _mm256_set1_ps(-87.0f), _CMP_LT_OQ);
  // The clamp to [−87, 88] keeps n between about −126 and 127, so 2^n is a normal float.
  x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.0f));
  // n = round(x / ln 2); the constant is 1/ln 2.
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // r = x − n·ln 2 in two steps. ln 2 is split into a short high part and a small correction, so n
  // times the high part is exact and r keeps its precision.
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  // Horner evaluation in r; the last step forms 1 + r + r²·p.
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  // Builds 2^n directly as a float, with the biased exponent n + 127 shifted into bits 23–30; n =
  // 3 gives 130 << 23, the bit pattern of 8.0.
  const __m256i exponent = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  // andnot with the mask forces the lanes under −87 to zero.
  return _mm256_andnot_ps(tooSmall, _mm256_mul_ps(p, _mm256_castsi256_ps(exponent)));
}

// Takes the largest of eight lanes by the same halving as horizontalSum.
WHISPER_VECTOR inline float horizontalMax(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_movehdup_ps(m));
  return _mm_cvtss_f32(m);
}

// Replaces v by e^(v − max) and returns the sum; max is the largest of the values.
WHISPER_VECTOR float expShiftedVector(float* v, int64_t count, float max) {
  // The vector part goes through exp8 and the tail through std::exp. Lane sums are reduced once,
  // after the loop.
  const __m256 top = _mm256_set1_ps(max);
  __m256 acc = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(v + i), top));
    _mm256_storeu_ps(v + i, e);
    acc = _mm256_add_ps(acc, e);
  }
  float total = horizontalSum(acc);
  for (; i < count; ++i) {
    v[i] = std::exp(v[i] - max);
    total += v[i];
  }
  return total;
}

WHISPER_VECTOR float maxVector(const float* v, int64_t count) {
  // Starts at −infinity, so an empty range returns −infinity.
  __m256 m = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  int64_t i = 0;
  for (; i + 8 <= count; i += 8) m = _mm256_max_ps(m, _mm256_loadu_ps(v + i));
  float top = horizontalMax(m);
  for (; i < count; ++i) top = std::max(top, v[i]);
  return top;
}

WHISPER_VECTOR void scaleVector(float* v, int64_t count, float factor) {
  const __m256 f = _mm256_set1_ps(factor);
  int64_t i = 0;
  for (; i + 8 <= count; i += 8) _mm256_storeu_ps(v + i, _mm256_mul_ps(_mm256_loadu_ps(v + i), f));
  for (; i < count; ++i) v[i] *= factor;
}

WHISPER_VECTOR void softmaxVector(float* v, int64_t count) {
  // Subtracting the maximum keeps every exponent at or below 0, so no term overflows and the
  // largest term becomes 1.
  const float total = expShiftedVector(v, count, maxVector(v, count));
  scaleVector(v, count, 1.0f / total);
}

// erf by Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7).
WHISPER_VECTOR void geluVector(float* v, int64_t count) {
  // −0.0f is only the sign bit: andnot with it takes |z|, and "and" with it takes the sign of z.
  const __m256 signMask = _mm256_set1_ps(-0.0f);
  const __m256 one = _mm256_set1_ps(1.0f);
  int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 x = _mm256_loadu_ps(v + i);
    // z = x/√2, because GELU(x) = x/2·(1 + erf(x/√2)).
    const __m256 z = _mm256_mul_ps(x, _mm256_set1_ps(0.70710678118654752f));
    const __m256 a = _mm256_andnot_ps(signMask, z);
    // t = 1/(1 + p·|z|) and erf(|z|) ≈ 1 − (a1·t + … + a5·t⁵)·e^(−z²); the Horner steps below
    // build that polynomial in t.
    const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(a, _mm256_set1_ps(0.3275911f), one));
    __m256 p = _mm256_set1_ps(1.061405429f);
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
    p = _mm256_mul_ps(p, t);
    const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_mul_ps(a, a)));
    const __m256 erfAbs = _mm256_fnmadd_ps(p, e, one);
    // erf is odd, so setting the sign bit of z onto erf(|z|) gives erf(z).
    const __m256 erf = _mm256_or_ps(erfAbs, _mm256_and_ps(signMask, z));
    _mm256_storeu_ps(v + i, _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), x), _mm256_add_ps(one, erf)));
  }
  // The scalar tail uses the library erf.
  for (; i < count; ++i) v[i] = 0.5f * v[i] * (1.0f + std::erf(v[i] * static_cast<float>(M_SQRT1_2)));
}

// Loads eight cache entries starting at element index, converted from binary16 when kHalf is set
// and read as plain floats otherwise.
template <bool kHalf>
WHISPER_VECTOR inline __m256 loadCache(const void* base, int64_t index) {
  if constexpr (kHalf) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(base) + index)));
  } else {
    return _mm256_loadu_ps(static_cast<const float*>(base) + index);
  }
}

// dh / 8 accumulators stay in registers for every published model (dh = 64).
template <bool kHalf, int kChunks>
WHISPER_VECTOR WhisperAttentionRun attendRunVector(const float* q, const void* keys, const void* values, int64_t count,
                                                   float scale, float* scores, float* out) {
  // One attention head over count cached positions, with keys and values stored dh elements per
  // position. The scores become e^(q·k·scale − max) in place. out receives Σ weight·value without
  // division by the sum, and max and sum are returned with it.
  constexpr int64_t dh = kChunks * 8;
  __m256 query[kChunks];
  // The query is scaled once instead of every score; dh = 64 keeps eight query registers.
  for (int c = 0; c < kChunks; ++c) query[c] = _mm256_mul_ps(_mm256_loadu_ps(q + 8 * c), _mm256_set1_ps(scale));
  __m128 top4 = _mm_set1_ps(-std::numeric_limits<float>::infinity());
  int64_t j = 0;
  // Four keys at a time share one horizontal reduction.
  for (; j + 4 <= count; j += 4) {
    __m256 acc[4];
    for (int k = 0; k < 4; ++k) {
      acc[k] = _mm256_mul_ps(query[0], loadCache<kHalf>(keys, (j + k) * dh));
      for (int c = 1; c < kChunks; ++c) acc[k] = _mm256_fmadd_ps(query[c], loadCache<kHalf>(keys, (j + k) * dh + 8 * c), acc[k]);
    }
    // Three hadd steps leave four partial sums, in key order, in each 128-bit half; adding the two
    // halves gives the four scores.
    const __m256 pair01 = _mm256_hadd_ps(acc[0], acc[1]);
    const __m256 pair23 = _mm256_hadd_ps(acc[2], acc[3]);
    const __m256 quad = _mm256_hadd_ps(pair01, pair23);
    const __m128 sums = _mm_add_ps(_mm256_castps256_ps128(quad), _mm256_extractf128_ps(quad, 1));
    _mm_storeu_ps(scores + j, sums);
    // Keeps a running maximum per slot, reduced to one value after the loop.
    top4 = _mm_max_ps(top4, sums);
  }
  top4 = _mm_max_ps(top4, _mm_movehl_ps(top4, top4));
  float max = _mm_cvtss_f32(_mm_max_ss(top4, _mm_movehdup_ps(top4)));
  // The last count mod 4 keys are handled one at a time.
  for (; j < count; ++j) {
    __m256 acc = _mm256_mul_ps(query[0], loadCache<kHalf>(keys, j * dh));
    for (int c = 1; c < kChunks; ++c) acc = _mm256_fmadd_ps(query[c], loadCache<kHalf>(keys, j * dh + 8 * c), acc);
    scores[j] = horizontalSum(acc);
    max = std::max(max, scores[j]);
  }
  // The scores become unnormalised weights, and sum is their total.
  const float sum = expShiftedVector(scores, count, max);
  __m256 acc[kChunks];
  for (int c = 0; c < kChunks; ++c) acc[c] = _mm256_setzero_ps();
  // Reuses j for a second pass over all positions; each weight is broadcast across the dh/8
  // accumulators.
  for (j = 0; j < count; ++j) {
    const __m256 w = _mm256_set1_ps(scores[j]);
    for (int c = 0; c < kChunks; ++c) acc[c] = _mm256_fmadd_ps(w, loadCache<kHalf>(values, j * dh + 8 * c), acc[c]);
  }
  for (int c = 0; c < kChunks; ++c) _mm256_storeu_ps(out + 8 * c, acc[c]);
  return {max, sum};
}

// Maps the head width to a chunk count. Widths other than 8, 16, 32, 64 and 128 return an empty
// run and leave out untouched; whisperAttendRun avoids this case by checking vectorHeadWidth
// first.
template <bool kHalf>
WHISPER_VECTOR WhisperAttentionRun attendRunDispatch(const float* q, const void* keys, const void* values, int64_t dh,
                                                     int64_t count, float scale, float* scores, float* out) {
  switch (dh) {
    case 8: return attendRunVector<kHalf, 1>(q, keys, values, count, scale, scores, out);
    case 16: return attendRunVector<kHalf, 2>(q, keys, values, count, scale, scores, out);
    case 32: return attendRunVector<kHalf, 4>(q, keys, values, count, scale, scores, out);
    case 64: return attendRunVector<kHalf, 8>(q, keys, values, count, scale, scores, out);
    case 128: return attendRunVector<kHalf, 16>(q, keys, values, count, scale, scores, out);
    default: return {};
  }
}

// Must list exactly the widths that attendRunDispatch handles.
bool vectorHeadWidth(int64_t dh) { return dh == 8 || dh == 16 || dh == 32 || dh == 64 || dh == 128; }

float cacheValue(const void* base, bool half, int64_t index) {
  return half ? whisperHalfToFloat(static_cast<const uint16_t*>(base)[index]) : static_cast<const float*>(base)[index];
}

// Scalar form of the same contract: the unscaled dot product is multiplied by scale, the
// exponentials are shifted by max, and out gets the unnormalised weighted sum of the values.
WhisperAttentionRun attendRunPortable(const float* q, const void* keys, const void* values, bool half, int64_t dh,
                                      int64_t count, float scale, float* scores, float* out) {
  float max = -std::numeric_limits<float>::infinity();
  for (int64_t j = 0; j < count; ++j) {
    float dot = 0.0f;
    for (int64_t c = 0; c < dh; ++c) dot += q[c] * cacheValue(keys, half, j * dh + c);
    scores[j] = dot * scale;
    max = std::max(max, scores[j]);
  }
  float sum = 0.0f;
  for (int64_t j = 0; j < count; ++j) {
    scores[j] = std::exp(scores[j] - max);
    sum += scores[j];
  }
  // out is cleared because the loop below adds into it.
  std::fill(out, out + dh, 0.0f);
  for (int64_t j = 0; j < count; ++j) {
    for (int64_t c = 0; c < dh; ++c) out[c] += scores[j] * cacheValue(values, half, j * dh + c);
  }
  return {max, sum};
}

// The mean and variance of a layer norm's row: eight running double sums (value k goes
// to sum k mod 8, the tail to sum 0), added up in order, then the same for the squared
// deviations. The vector version keeps the eight sums in two 4-lane registers, so both
// give the same figures.
WHISPER_VECTOR void momentsVector(const float* in, int64_t width, double& mean, double& variance) {
  // low holds sums 0–3 and high sums 4–7, so value k lands in sum k mod 8.
  __m256d low = _mm256_setzero_pd();
  __m256d high = _mm256_setzero_pd();
  int64_t k = 0;
  for (; k + 8 <= width; k += 8) {
    low = _mm256_add_pd(low, _mm256_cvtps_pd(_mm_loadu_ps(in + k)));
    high = _mm256_add_pd(high, _mm256_cvtps_pd(_mm_loadu_ps(in + k + 4)));
  }
  // _mm256_store_pd needs this 32-byte alignment.
  alignas(32) double sums[8];
  _mm256_store_pd(sums, low);
  _mm256_store_pd(sums + 4, high);
  // Tail values after the last group of eight all go to sum 0.
  for (int64_t t = k; t < width; ++t) sums[0] += in[t];
  mean = 0.0;
  for (double sum : sums) mean += sum;
  // width must be positive.
  mean /= static_cast<double>(width);
  // The second pass centres on the finished mean rather than using Σx² − mean², so a large common
  // offset does not cancel away the variance.
  const __m256d center = _mm256_set1_pd(mean);
  low = _mm256_setzero_pd();
  high = _mm256_setzero_pd();
  for (k = 0; k + 8 <= width; k += 8) {
    const __m256d a = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(in + k)), center);
    const __m256d b = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(in + k + 4)), center);
    low = _mm256_add_pd(low, _mm256_mul_pd(a, a));
    high = _mm256_add_pd(high, _mm256_mul_pd(b, b));
  }
  _mm256_store_pd(sums, low);
  _mm256_store_pd(sums + 4, high);
  for (int64_t t = k; t < width; ++t) sums[0] += (in[t] - mean) * (in[t] - mean);
  variance = 0.0;
  for (double sum : sums) variance += sum;
  variance /= static_cast<double>(width);
}

// WhisperQ8Vector::assign with 8-lane vectors: the same largest magnitude, scale and
// rounding to nearest (even) as lrint, so the same codes.
WHISPER_VECTOR void roundBlocksVector(const float* x, int64_t blocks, int8_t* q, float* scale, float* sum) {
  // Clearing the sign bit gives |x|, so top collects the largest magnitude in each lane.
  const __m256 signMask = _mm256_set1_ps(-0.0f);
  for (int64_t b = 0; b < blocks; ++b, x += kBlock, q += kBlock) {
    __m256 v[4];
    __m256 top = _mm256_setzero_ps();
    for (int j = 0; j < 4; ++j) {
      v[j] = _mm256_loadu_ps(x + 8 * j);
      top = _mm256_max_ps(top, _mm256_andnot_ps(signMask, v[j]));
    }
    // d = max|x|/127, so the largest magnitude maps to ±127.
    const float d = horizontalMax(top) / 127.0f;
    // An all-zero block gets d = 0 and inverse 0, so every code is 0 and nothing is divided by
    // zero.
    const __m256 inverse = _mm256_set1_ps(d > 0.0f ? 1.0f / d : 0.0f);
    __m256i codes[4];
    // cvtps_epi32 rounds in the current MXCSR mode, as lrint rounds in the current mode.
    for (int j = 0; j < 4; ++j) codes[j] = _mm256_cvtps_epi32(_mm256_mul_ps(v[j], inverse));
    // Sums the 32 codes: 8 lanes to 4, then shuffle 0x4e swaps the 64-bit halves and 0xb1 swaps
    // neighbouring lanes, leaving the total in lane 0.
    const __m256i total = _mm256_add_epi32(_mm256_add_epi32(codes[0], codes[1]), _mm256_add_epi32(codes[2], codes[3]));
    __m128i sum4 = _mm_add_epi32(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
    sum4 = _mm_add_epi32(sum4, _mm_shuffle_epi32(sum4, 0x4e));
    sum4 = _mm_add_epi32(sum4, _mm_shuffle_epi32(sum4, 0xb1));
    // Packing works within 128-bit lanes: the permute puts the bytes back in order.
    const __m256i words = _mm256_packs_epi32(codes[0], codes[1]);
    const __m256i words2 = _mm256_packs_epi32(codes[2], codes[3]);
    // The saturating packs change nothing, because the codes stay within −127…127.
    const __m256i bytes = _mm256_packs_epi16(words, words2);
    // After the packs, the low lane holds elements 0–3 of codes[0], then of codes[1], codes[2] and
    // codes[3], and the high lane holds elements 4–7 of each. Dword order (0,4,1,5,2,6,3,7)
    // restores elements 0–31.
    const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), ordered);
    scale[b] = d;
    // sum = d·Σq, the dx·Σq term used by the zero-point and offset corrections.
    sum[b] = d * static_cast<float>(_mm_cvtsi128_si32(sum4));
  }
}

// The three features that WHISPER_VECTOR compiles for.
bool detectVectorKernels() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
         __builtin_cpu_supports("f16c");
}

}  // namespace

// Rounds x to int8 codes in blocks of 32, with scale d = max|x|/127 and sum d·Σcode for each
// block. scale and sum get count/32 entries and q gets count entries.
void WhisperQ8Vector::assign(const float* x, int64_t count) {
  const int64_t blocks = count / kBlock;
  scale.resize(static_cast<size_t>(blocks));
  sum.resize(static_cast<size_t>(blocks));
  q.resize(static_cast<size_t>(count));
  // This choice depends only on the CPU features, not on narrowForced.
  if (whisperHasVectorKernels()) return roundBlocksVector(x, blocks, q.data(), scale.data(), sum.data());
  for (int64_t b = 0; b < blocks; ++b) {
    const float* xs = x + b * kBlock;
    float amax = 0.0f;
    for (int j = 0; j < kBlock; ++j) amax = std::max(amax, std::fabs(xs[j]));
    const float d = amax / 127.0f;
    const float inverse = d > 0.0f ? 1.0f / d : 0.0f;
    int32_t total = 0;
    for (int j = 0; j < kBlock; ++j) {
      // With max|x| = 127, d = 1, and under the default round-to-nearest-even 2.5 becomes 2 and
      // 3.5 becomes 4.
      const auto v = static_cast<int8_t>(std::lrint(xs[j] * inverse));
      q[static_cast<size_t>(b * kBlock + j)] = v;
      total += v;
    }
    scale[static_cast<size_t>(b)] = d;
    sum[static_cast<size_t>(b)] = d * static_cast<float>(total);
  }
}

// Only the quantized dot-product kernels read this flag, through useVnni.
void whisperForceNarrowVectors(bool forced) { narrowForced.store(forced, std::memory_order_relaxed); }

bool whisperNarrowVectorsForced() { return narrowForced.load(std::memory_order_relaxed); }

// True only when the CPU has the four AVX-512 features and narrowing is not forced.
bool whisperHasVnniKernels() { return useVnni(); }

// Uses the same eight-sum layout as momentsVector: count = 10 puts values 0–7 in sums 0–7 and adds
// both values 8 and 9 to sum 0.
void whisperMoments(const float* values, int64_t count, double& mean, double& variance) {
  if (whisperHasVectorKernels()) return momentsVector(values, count, mean, variance);
  constexpr int kSums = 8;
  double sums[kSums] = {};
  int64_t k = 0;
  for (; k + kSums <= count; k += kSums) {
    for (int j = 0; j < kSums; ++j) sums[j] += values[k + j];
  }
  for (int64_t t = k; t < count; ++t) sums[0] += values[t];
  mean = 0.0;
  for (double sum : sums) mean += sum;
  mean /= static_cast<double>(count);
  double squares[kSums] = {};
  for (k = 0; k + kSums <= count; k += kSums) {
    for (int j = 0; j < kSums; ++j) squares[j] += (values[k + j] - mean) * (values[k + j] - mean);
  }
  for (int64_t t = k; t < count; ++t) squares[0] += (values[t] - mean) * (values[t] - mean);
  variance = 0.0;
  for (double square : squares) variance += square;
  variance /= static_cast<double>(count);
}

bool whisperHasVectorKernels() {
  // Detected once; every WHISPER_VECTOR function needs these features, so none of them runs when
  // this is false.
  static const bool has = detectVectorKernels();
  return has;
}

// Scalar dot product of one weight row. f32 and f16 read x with a float accumulator; block types
// read only x8.
float whisperDotRowPortable(WhisperTensorType type, const uint8_t* row, int64_t count,
                            const float* x, const WhisperQ8Vector* x8) {
  if (type == WhisperTensorType::f32) {
    float total = 0.0f;
    for (int64_t i = 0; i < count; ++i) {
      float w;
      std::memcpy(&w, row + 4 * i, 4);
      total += w * x[i];
    }
    return total;
  }
  if (type == WhisperTensorType::f16) {
    float total = 0.0f;
    for (int64_t i = 0; i < count; ++i) total += whisperHalfToFloat(readU16(row + 2 * i)) * x[i];
    return total;
  }
  return dotQuantizedPortable(type, row, count, *x8);
}

void whisperExpandRow(WhisperTensorType type, const uint8_t* row, float* out, int64_t count) {
  // f32 rows, and every type on CPUs without the vector features, go through whisperDequantizeRow.
  if (!whisperHasVectorKernels() || type == WhisperTensorType::f32) {
    whisperDequantizeRow(type, row, out, count);
  } else if (type == WhisperTensorType::f16) {
    expandHalfVector(row, out, count);
  } else {
    expandQuantizedVector(type, row, out, count);
  }
}

void whisperSoftmax(float* values, int64_t count) {
  // An empty range is left untouched.
  if (count <= 0) return;
  if (whisperHasVectorKernels()) return softmaxVector(values, count);
  float top = -std::numeric_limits<float>::infinity();
  for (int64_t i = 0; i < count; ++i) top = std::max(top, values[i]);
  // The exponentials are accumulated in double here, while the vector path sums them in float
  // lanes.
  double total = 0.0;
  for (int64_t i = 0; i < count; ++i) {
    values[i] = std::exp(values[i] - top);
    total += values[i];
  }
  // Multiplies by one reciprocal instead of dividing every entry.
  const auto inverse = static_cast<float>(1.0 / total);
  for (int64_t i = 0; i < count; ++i) values[i] *= inverse;
}

// Computes max + log Σ e^(v − max); the exp8 lanes are summed in float and the tail in double.
WHISPER_VECTOR double logSumExpVector(const float* v, int64_t count) {
  const float top = maxVector(v, count);
  // If all values are −infinity this returns −infinity, and a +infinity value returns +infinity;
  // neither reaches the log.
  if (!std::isfinite(top)) return top;
  const __m256 shift = _mm256_set1_ps(top);
  __m256 acc = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= count; i += 8) acc = _mm256_add_ps(acc, exp8(_mm256_sub_ps(_mm256_loadu_ps(v + i), shift)));
  double total = horizontalSum(acc);
  for (; i < count; ++i) total += std::exp(static_cast<double>(v[i]) - top);
  return top + std::log(total);
}

double whisperLogSumExp(const float* values, int64_t count) {
  // An empty range has a log-sum-exp of −infinity.
  if (count <= 0) return -std::numeric_limits<double>::infinity();
  if (whisperHasVectorKernels()) return logSumExpVector(values, count);
  double top = -std::numeric_limits<double>::infinity();
  for (int64_t i = 0; i < count; ++i) top = std::max(top, static_cast<double>(values[i]));
  if (!std::isfinite(top)) return top;
  double total = 0.0;
  for (int64_t i = 0; i < count; ++i) total += std::exp(static_cast<double>(values[i]) - top);
  return top + std::log(total);
}

// Replaces each value by e^(value − shift), like the first half of softmax but with the caller's
// shift and without returning the sum.
void whisperExpShifted(float* values, int64_t count, float shift) {
  if (count <= 0) return;
  if (whisperHasVectorKernels()) {
    expShiftedVector(values, count, shift);
    return;
  }
  for (int64_t i = 0; i < count; ++i) values[i] = std::exp(values[i] - shift);
}

void whisperGelu(float* values, int64_t count) {
  // The scalar path uses std::erf; the vector path uses its polynomial erf.
  if (whisperHasVectorKernels()) return geluVector(values, count);
  for (int64_t i = 0; i < count; ++i) {
    const float v = values[i];
    values[i] = 0.5f * v * (1.0f + std::erf(v * static_cast<float>(M_SQRT1_2)));
  }
}

// Needs count entries in scores and dh entries in out. With no positions, out is zeroed and the
// run is {−infinity, 0}.
WhisperAttentionRun whisperAttendRun(const float* q, const void* keys, const void* values, bool half, int64_t dh,
                                     int64_t count, float scale, float* scores, float* out) {
  if (count <= 0) {
    std::fill(out, out + dh, 0.0f);
    return {-std::numeric_limits<float>::infinity(), 0.0f};
  }
  // Vector kernels serve only the head widths that attendRunDispatch handles; other widths take
  // the scalar path.
  if (whisperHasVectorKernels() && vectorHeadWidth(dh)) {
    return half ? attendRunDispatch<true>(q, keys, values, dh, count, scale, scores, out)
                : attendRunDispatch<false>(q, keys, values, dh, count, scale, scores, out);
  }
  return attendRunPortable(q, keys, values, half, dh, count, scale, scores, out);
}

// Dots one weight row with n rounded inputs, writing out[i] for input i. Batches of up to kMaxRows
// share each block's unpacking; n = 11 runs a batch of 8 and then a batch of 3.
void whisperDotRowMany(WhisperTensorType type, const uint8_t* row, int64_t count, const WhisperQ8Vector* x8, int n,
                       float* out) {
  if (whisperHasVectorKernels()) {
    for (int first = 0; first < n; first += kMaxRows) {
      dotQuantizedRows(type, row, count, x8 + first, std::min(kMaxRows, n - first), out + first);
    }
    return;
  }
  // The scalar path is called with x null and reads only x8[i].
  for (int i = 0; i < n; ++i) out[i] = whisperDotRowPortable(type, row, count, nullptr, &x8[i]);
}

// Dots many weight rows, rowBytes apart, with one rounded input, writing out[r] for row r.
void whisperDotRows(WhisperTensorType type, const uint8_t* rows, int64_t rowBytes, int64_t rowCount, int64_t count,
                    const WhisperQ8Vector& x8, float* out) {
  if (!whisperHasVectorKernels()) {
    for (int64_t r = 0; r < rowCount; ++r) out[r] = whisperDotRowPortable(type, rows + r * rowBytes, count, nullptr, &x8);
    return;
  }
  dotQuantizedManyRows(type, rows, rowBytes, rowCount, count, x8, out);
}

// Dots one row with one input: f32 and f16 read x through the float kernels, and block types read
// x8 through the one-input batch kernel.
float whisperDotRow(WhisperTensorType type, const uint8_t* row, int64_t count, const float* x,
                    const WhisperQ8Vector* x8) {
  if (!whisperHasVectorKernels()) return whisperDotRowPortable(type, row, count, x, x8);
  switch (type) {
    case WhisperTensorType::f32:
      return dotF32Vector(row, x, count);
    case WhisperTensorType::f16:
      return dotF16Vector(row, x, count);
    default: {
      float out = 0.0f;
      dotQuantizedRows(type, row, count, x8, 1, &out);
      return out;
    }
  }
}

}  // namespace murmurel
