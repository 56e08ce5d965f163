#include "worker/engines/whisper_gemm.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "worker/engines/whisper_kernels.h"
#include "worker/engines/whisper_quantization.h"

namespace murmurel {

namespace {

// The kernel keeps a kMr × kNr block of y in 24 of the 32 vector registers: per step
// over k, two loads of packed weights and kMr broadcasts of inputs feed 2·kMr FMAs.
constexpr int kMr = static_cast<int>(kWhisperGemmRowBlock);
constexpr int kNr = 32;
// Columns of the weights expanded at a time: one panel (kKc × kNr floats, 32 KiB) stays
// in the first-level cache while blocks of kMr packed input rows (kMr × kKc floats,
// 12 KiB each) stream past it from the second.
constexpr int64_t kKc = 256;
// Input rows per run that meets every panel of a slice: a multiple of kMr whose packed
// columns (kMc × kKc floats, 240 KiB) stay in the second-level cache.
constexpr int64_t kMc = 240;

#define WHISPER_WIDE __attribute__((target("avx512f")))
// Loops over a fixed number of rows or chains, unrolled whole so that their arrays of
// accumulators become registers (-O2 leaves them rolled, in memory).
#define WHISPER_UNROLL _Pragma("GCC unroll 16")

// GCC 12's headers start some unmasked 16-lane operations (shuffles, widening
// conversions) from an undefined register and warn about it where they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// e^x for 16 lanes, step for step as the engine's 8-lane kernels compute it: range
// reduction by ln 2 and a degree-5 polynomial; lanes below −87 give 0.
WHISPER_WIDE inline __m512 exp16(__m512 x) {
  const __mmask16 representable = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-87.0f), _CMP_GE_OQ);
  x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-87.0f)), _mm512_set1_ps(88.0f));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  const __m512i exponent = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
  return _mm512_maskz_mul_ps(representable, p, _mm512_castsi512_ps(exponent));
}

// GELU in its erf form for 16 lanes, step for step as the engine's 8-lane kernels compute
// it (erf by Abramowitz and Stegun 7.1.26).
WHISPER_WIDE inline __m512 gelu16(__m512 x) {
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 z = _mm512_mul_ps(x, _mm512_set1_ps(0.70710678118654752f));
  const __m512 a = _mm512_abs_ps(z);
  const __m512 t = _mm512_div_ps(one, _mm512_fmadd_ps(a, _mm512_set1_ps(0.3275911f), one));
  __m512 p = _mm512_set1_ps(1.061405429f);
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-1.453152027f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.421413741f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-0.284496736f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.254829592f));
  p = _mm512_mul_ps(p, t);
  const __m512 e = exp16(_mm512_sub_ps(_mm512_setzero_ps(), _mm512_mul_ps(a, a)));
  const __m512 erfAbs = _mm512_fnmadd_ps(p, e, one);
  const __m512 sign = _mm512_castsi512_ps(
      _mm512_and_si512(_mm512_castps_si512(z), _mm512_set1_epi32(static_cast<int>(0x80000000u))));
  const __m512 erf = _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(erfAbs), _mm512_castps_si512(sign)));
  return _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), x), _mm512_add_ps(one, erf));
}

// One call's block of y: which columns are valid, whether this is the first and the
// last block of columns of x, and what is done to the values on their way out.
struct Tile {
  int nr = kNr;
  bool first = true;
  bool last = true;
  const float* bias = nullptr;  // at the tile's first column
  float scale = 1.0f;
  bool gelu = false;
  bool accumulate = false;
};

// Adds x (kRows rows of kc values) times one packed panel (kc steps of kNr weights) to
// the block of y at `y` (kRows rows, ldy apart, t.nr ≤ kNr valid columns). x is packed
// (kMr values per step, `a` at the block's first column) or plain (rows lda apart). On
// the first block of columns y is overwritten (or added to, with t.accumulate), with the
// bias added if any; GELU runs after the last.
template <int kRows, bool kPacked>
WHISPER_WIDE void kernel(int64_t kc, const float* a, int64_t lda, const float* panel, float* y, int64_t ldy,
                         const Tile& t) {
  constexpr int kVecs = kNr / 16;
  // The block of y is read (or written) only after the loop: fetched now, it is in the
  // first-level cache by then rather than a wait on the third.
  WHISPER_UNROLL for (int i = 0; i < kRows; ++i) {
    WHISPER_UNROLL for (int j = 0; j < kVecs; ++j) _mm_prefetch(reinterpret_cast<const char*>(y + i * ldy + 16 * j), _MM_HINT_T0);
  }
  __m512 acc[kRows][kVecs];
  WHISPER_UNROLL for (int i = 0; i < kRows; ++i) {
    WHISPER_UNROLL for (int j = 0; j < kVecs; ++j) acc[i][j] = _mm512_setzero_ps();
  }
  // Four steps per iteration: their loads take fixed offsets from two pointers, and the
  // loop's own instructions no longer crowd the multiply-adds (about a tenth faster).
#pragma GCC unroll 4
  for (int64_t k = 0; k < kc; ++k, panel += kNr) {
    __m512 b[kVecs];
    WHISPER_UNROLL for (int j = 0; j < kVecs; ++j) b[j] = _mm512_loadu_ps(panel + 16 * j);
    const float* column = kPacked ? a + k * kMr : a + k;
    WHISPER_UNROLL for (int i = 0; i < kRows; ++i) {
      const __m512 value = _mm512_set1_ps(kPacked ? column[i] : column[i * lda]);
      WHISPER_UNROLL for (int j = 0; j < kVecs; ++j) acc[i][j] = _mm512_fmadd_ps(value, b[j], acc[i][j]);
    }
  }
  const int nr = t.nr;
  __mmask16 masks[kVecs];
  WHISPER_UNROLL for (int j = 0; j < kVecs; ++j) {
    const int lanes = std::clamp(nr - 16 * j, 0, 16);
    masks[j] = static_cast<__mmask16>(lanes == 16 ? 0xffffu : (1u << lanes) - 1u);
  }
  const __m512 scale = _mm512_set1_ps(t.scale);
  __m512 bias[kVecs];
  WHISPER_UNROLL for (int j = 0; j < kVecs; ++j) {
    bias[j] = t.first && t.bias != nullptr ? _mm512_maskz_loadu_ps(masks[j], t.bias + 16 * j) : _mm512_setzero_ps();
  }
  const bool addOld = !t.first || t.accumulate;
  const bool gelu = t.last && t.gelu;
  WHISPER_UNROLL for (int i = 0; i < kRows; ++i) {
    float* out = y + i * ldy;
    WHISPER_UNROLL for (int j = 0; j < kVecs; ++j) {
      __m512 v = _mm512_add_ps(_mm512_mul_ps(acc[i][j], scale), bias[j]);
      if (addOld) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(masks[j], out + 16 * j));
      if (gelu) v = gelu16(v);
      _mm512_mask_storeu_ps(out + 16 * j, masks[j], v);
    }
  }
}

using Kernel = void (*)(int64_t, const float*, int64_t, const float*, float*, int64_t, const Tile&);

template <bool kPacked, int... kRows>
constexpr std::array<Kernel, kMr + 1> kernelTable(std::integer_sequence<int, kRows...>) {
  return {nullptr, kernel<kRows + 1, kPacked>...};
}

// kKernels<packed>[r]: the kernel for r rows of x.
template <bool kPacked>
constexpr std::array<Kernel, kMr + 1> kKernels = kernelTable<kPacked>(std::make_integer_sequence<int, kMr>{});

// Where column k of a stored row starts (k is a multiple of the block size).
int64_t columnOffset(WhisperTensorType type, int64_t k) {
  switch (type) {
    case WhisperTensorType::f32: return 4 * k;
    case WhisperTensorType::f16: return 2 * k;
    default: return k / 32 * whisperBlockBytes(type);
  }
}

// Independent multiply-add chains (more than latency × ports) over 8 or 16 lanes; the
// floating-point operations they ran.
WHISPER_WIDE double fmaLoop512(int64_t rounds) {
  constexpr int kChains = 12;
  __m512 acc[kChains];
  // Each chain starts elsewhere: equal chains would be computed once.
  WHISPER_UNROLL for (int i = 0; i < kChains; ++i) acc[i] = _mm512_set1_ps(1.0f + static_cast<float>(i));
  const __m512 m = _mm512_set1_ps(0.9999999f);
  const __m512 c = _mm512_set1_ps(1e-7f);
  for (int64_t r = 0; r < rounds; ++r) {
    WHISPER_UNROLL for (int i = 0; i < kChains; ++i) acc[i] = _mm512_fmadd_ps(acc[i], m, c);
  }
  __m512 total = acc[0];
  WHISPER_UNROLL for (int i = 1; i < kChains; ++i) total = _mm512_add_ps(total, acc[i]);
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, total);
  // The sums are positive: the test only keeps the chains from being optimised away.
  return static_cast<double>(kChains) * 16 * 2.0 * static_cast<double>(rounds) + (lanes[0] < 0.0f ? 1.0 : 0.0);
}

__attribute__((target("avx2,fma"))) double fmaLoop256(int64_t rounds) {
  constexpr int kChains = 12;
  __m256 acc[kChains];
  WHISPER_UNROLL for (int i = 0; i < kChains; ++i) acc[i] = _mm256_set1_ps(1.0f + static_cast<float>(i));
  const __m256 m = _mm256_set1_ps(0.9999999f);
  const __m256 c = _mm256_set1_ps(1e-7f);
  for (int64_t r = 0; r < rounds; ++r) {
    WHISPER_UNROLL for (int i = 0; i < kChains; ++i) acc[i] = _mm256_fmadd_ps(acc[i], m, c);
  }
  alignas(32) float lanes[8];
  float total = 0.0f;
  WHISPER_UNROLL for (auto& a : acc) {
    _mm256_store_ps(lanes, a);
    for (float v : lanes) total += v;
  }
  return static_cast<double>(kChains) * 8 * 2.0 * static_cast<double>(rounds) + (total < 0.0f ? 1.0 : 0.0);
}

bool detectWideGemm() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}


// Transposes 16 × 16 floats held in registers: r[i] lane c becomes r[c] lane i.
WHISPER_WIDE inline void transposeRegisters(__m512 (&r)[16]) {
  __m512 t[16];
  // Pairs of rows interleaved, then pairs of pairs: each 128-bit lane of r[4g + j]
  // holds column 4·lane + j of rows 4g … 4g + 3.
  WHISPER_UNROLL for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
  }
  WHISPER_UNROLL for (int g = 0; g < 16; g += 4) {
    r[g] = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t[g]), _mm512_castps_pd(t[g + 2])));
    r[g + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t[g]), _mm512_castps_pd(t[g + 2])));
    r[g + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t[g + 1]), _mm512_castps_pd(t[g + 3])));
    r[g + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t[g + 1]), _mm512_castps_pd(t[g + 3])));
  }
  // Then the lanes: even and odd lanes of rows 0-7 and of rows 8-15, and together.
  WHISPER_UNROLL for (int j = 0; j < 4; ++j) {
    t[j] = _mm512_shuffle_f32x4(r[j], r[j + 4], 0x88);
    t[j + 4] = _mm512_shuffle_f32x4(r[j], r[j + 4], 0xdd);
    t[j + 8] = _mm512_shuffle_f32x4(r[j + 8], r[j + 12], 0x88);
    t[j + 12] = _mm512_shuffle_f32x4(r[j + 8], r[j + 12], 0xdd);
  }
  WHISPER_UNROLL for (int j = 0; j < 8; ++j) {
    r[j] = _mm512_shuffle_f32x4(t[j], t[j + 8], 0x88);
    r[j + 8] = _mm512_shuffle_f32x4(t[j], t[j + 8], 0xdd);
  }
}

// out[c·ldOut + r] = in[r·ldIn + c] for a block of 16 × 16 floats.
WHISPER_WIDE void transpose16(const float* in, int64_t ldIn, float* out, int64_t ldOut) {
  __m512 r[16];
  WHISPER_UNROLL for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(in + i * ldIn);
  transposeRegisters(r);
  WHISPER_UNROLL for (int j = 0; j < 16; ++j) _mm512_storeu_ps(out + j * ldOut, r[j]);
}

// One block of kMr packed input rows: block[c·kMr + i] = x[i·ldx + c], rows from
// `rows` on zeros.
WHISPER_WIDE void packInputBlock(const float* x, int64_t ldx, int64_t rows, int64_t k, float* block) {
  constexpr auto kLanes = static_cast<__mmask16>((1u << kMr) - 1u);
  int64_t c = 0;
  for (; c + 16 <= k; c += 16) {
    __m512 r[16];
    WHISPER_UNROLL for (int i = 0; i < 16; ++i) r[i] = i < rows ? _mm512_loadu_ps(x + i * ldx + c) : _mm512_setzero_ps();
    transposeRegisters(r);
    WHISPER_UNROLL for (int j = 0; j < 16; ++j) _mm512_mask_storeu_ps(block + (c + j) * kMr, kLanes, r[j]);
  }
  for (; c < k; ++c) {
    for (int64_t i = 0; i < kMr; ++i) block[c * kMr + i] = i < rows ? x[i * ldx + c] : 0.0f;
  }
}

#define WHISPER_WIDE_HALF __attribute__((target("avx512f,f16c")))

WHISPER_WIDE_HALF inline float halfAt(const uint8_t* p) {
  uint16_t bits;
  std::memcpy(&bits, p, 2);
  return _cvtsh_ss(bits);
}

// Codes 0-15 and 16-31 of a block of 32 4-bit codes packed in 16 bytes, as int32 lanes.
WHISPER_WIDE_HALF inline void nibbleCodes(const uint8_t* qs, __m512i& first, __m512i& second) {
  const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs));
  first = _mm512_cvtepu8_epi32(_mm_and_si128(packed, _mm_set1_epi8(0x0f)));
  second = _mm512_cvtepu8_epi32(_mm_and_si128(_mm_srli_epi16(packed, 4), _mm_set1_epi8(0x0f)));
}

// Adds 16 to the codes whose fifth bit (bit j of qh for code j) is set.
WHISPER_WIDE_HALF inline void addFifthBits(const uint8_t* qhBytes, __m512i& first, __m512i& second) {
  uint32_t qh;
  std::memcpy(&qh, qhBytes, 4);
  const __m512i sixteen = _mm512_set1_epi32(16);
  first = _mm512_mask_add_epi32(first, static_cast<__mmask16>(qh & 0xffffu), first, sixteen);
  second = _mm512_mask_add_epi32(second, static_cast<__mmask16>(qh >> 16), second, sixteen);
}

// whisperExpandRow of `blocks` whole blocks of 32 with 16-lane vectors: code · d + m,
// computed as the 8-lane version does (one fused multiply-add per value).
template <WhisperTensorType kType>
WHISPER_WIDE_HALF void expandBlocksWide(const uint8_t* row, float* out, int64_t blocks) {
  const int64_t stride = whisperBlockBytes(kType);
  for (int64_t b = 0; b < blocks; ++b, row += stride, out += 32) {
    const __m512 d = _mm512_set1_ps(halfAt(row));
    __m512 m = _mm512_setzero_ps();
    __m512i first;
    __m512i second;
    if constexpr (kType == WhisperTensorType::q8_0) {
      first = _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2)));
      second = _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 18)));
    } else if constexpr (kType == WhisperTensorType::q4_0) {
      nibbleCodes(row + 2, first, second);
      first = _mm512_sub_epi32(first, _mm512_set1_epi32(8));
      second = _mm512_sub_epi32(second, _mm512_set1_epi32(8));
    } else if constexpr (kType == WhisperTensorType::q4_1) {
      m = _mm512_set1_ps(halfAt(row + 2));
      nibbleCodes(row + 4, first, second);
    } else if constexpr (kType == WhisperTensorType::q5_0) {
      nibbleCodes(row + 6, first, second);
      addFifthBits(row + 2, first, second);
      first = _mm512_sub_epi32(first, _mm512_set1_epi32(16));
      second = _mm512_sub_epi32(second, _mm512_set1_epi32(16));
    } else {
      m = _mm512_set1_ps(halfAt(row + 2));
      nibbleCodes(row + 8, first, second);
      addFifthBits(row + 4, first, second);
    }
    _mm512_storeu_ps(out, _mm512_fmadd_ps(_mm512_cvtepi32_ps(first), d, m));
    _mm512_storeu_ps(out + 16, _mm512_fmadd_ps(_mm512_cvtepi32_ps(second), d, m));
  }
}

WHISPER_WIDE_HALF void expandHalfWide(const uint8_t* row, float* out, int64_t count) {
  int64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    _mm512_storeu_ps(out + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 2 * i))));
  }
  if (i < count) whisperExpandRow(WhisperTensorType::f16, row + 2 * i, out + i, count - i);
}

// count values of a stored row from its start (whole blocks for block types).
void expandWide(WhisperTensorType type, const uint8_t* row, float* out, int64_t count) {
  switch (type) {
    case WhisperTensorType::q4_0: return expandBlocksWide<WhisperTensorType::q4_0>(row, out, count / 32);
    case WhisperTensorType::q4_1: return expandBlocksWide<WhisperTensorType::q4_1>(row, out, count / 32);
    case WhisperTensorType::q5_0: return expandBlocksWide<WhisperTensorType::q5_0>(row, out, count / 32);
    case WhisperTensorType::q5_1: return expandBlocksWide<WhisperTensorType::q5_1>(row, out, count / 32);
    case WhisperTensorType::q8_0: return expandBlocksWide<WhisperTensorType::q8_0>(row, out, count / 32);
    case WhisperTensorType::f16: return expandHalfWide(row, out, count);
    default: return whisperExpandRow(type, row, out, count);
  }
}

// Replaces the values by e^(v − max) and returns 1 / Σ: a softmax without its division.
WHISPER_WIDE float exponentiateRow(float* v, int64_t count) {
  const __m512 lowest = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  __m512 top = lowest;
  int64_t i = 0;
  for (; i + 16 <= count; i += 16) top = _mm512_max_ps(top, _mm512_loadu_ps(v + i));
  const auto tail = static_cast<__mmask16>((1u << (count - i)) - 1u);
  top = _mm512_max_ps(top, _mm512_mask_loadu_ps(lowest, tail, v + i));
  const __m512 shift = _mm512_set1_ps(_mm512_reduce_max_ps(top));
  __m512 total = _mm512_setzero_ps();
  for (i = 0; i + 16 <= count; i += 16) {
    const __m512 e = exp16(_mm512_sub_ps(_mm512_loadu_ps(v + i), shift));
    _mm512_storeu_ps(v + i, e);
    total = _mm512_add_ps(total, e);
  }
  const __m512 e = exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, v + i), shift));
  _mm512_mask_storeu_ps(v + i, tail, e);
  total = _mm512_mask_add_ps(total, tail, total, e);
  return 1.0f / _mm512_reduce_add_ps(total);
}

#pragma GCC diagnostic pop

// Expands rows [rowBegin, rowBegin + count) (count ≤ kNr), columns [k0, k0 + kc), of `w`
// into one panel: kc steps of kNr weights, rows past count zeros. `rows` is scratch for
// kNr × kKc floats: the rows are expanded there one after the other, then transposed.
WHISPER_WIDE void packPanel(const WhisperMatrix& w, int64_t rowBegin, int64_t count, int64_t k0, int64_t kc,
                            float* panel, float* rows) {
  for (int64_t r = 0; r < kNr; ++r) {
    float* row = rows + r * kKc;
    if (r < count) {
      expandWide(w.type, w.row(rowBegin + r) + columnOffset(w.type, k0), row, kc);
    } else {
      std::fill(row, row + kc, 0.0f);
    }
  }
  const int64_t whole = kc / 16 * 16;
  for (int64_t k = 0; k < whole; k += 16) {
    for (int64_t h = 0; h < kNr; h += 16) transpose16(rows + h * kKc + k, kKc, panel + k * kNr + h, kNr);
  }
  for (int64_t k = whole; k < kc; ++k) {
    for (int64_t r = 0; r < kNr; ++r) panel[k * kNr + r] = rows[r * kKc + k];
  }
}

}  // namespace

WhisperFloatBuffer whisperAlignedFloats(int64_t count) {
  // Activations of megabytes are written once per window: on 4 KiB pages each first touch
  // is a fault of its own (thousands per window). On 2 MiB boundaries and marked for huge
  // pages, they fault in 2 MiB at a time where the kernel allows it.
  constexpr size_t kHugePage = size_t{2} << 20;
  const size_t wanted = static_cast<size_t>(std::max<int64_t>(count, 1)) * sizeof(float);
  const size_t alignment = wanted >= 2 * kHugePage ? kHugePage : 64;
  const size_t bytes = (wanted + alignment - 1) / alignment * alignment;
  auto* p = static_cast<float*>(std::aligned_alloc(alignment, bytes));
  if (p == nullptr) throw std::bad_alloc();
  if (alignment == kHugePage) madvise(p, bytes, MADV_HUGEPAGE);  // a hint: refused, nothing changes
  return WhisperFloatBuffer(p);
}

bool whisperHasWideGemm() {
  static const bool has = detectWideGemm();
  return has && !whisperNarrowVectorsForced();
}

int64_t whisperPackedInputFloats(int64_t n, int64_t k) { return (n + kMr - 1) / kMr * kMr * k; }

void whisperPackGemmInput(const float* x, int64_t ldx, int64_t n, int64_t k, int64_t rowBegin, int64_t rowEnd,
                          float* packed) {
  for (int64_t b = rowBegin; b < rowEnd; b += kMr) {
    float* block = packed + b / kMr * kMr * k;
    const int64_t rows = std::clamp<int64_t>(n - b, 0, kMr);
    if (whisperHasWideGemm()) {
      packInputBlock(rows > 0 ? x + b * ldx : x, ldx, rows, k, block);
      continue;
    }
    for (int64_t c = 0; c < k; ++c) {
      for (int64_t i = 0; i < kMr; ++i) block[c * kMr + i] = i < rows ? x[(b + i) * ldx + c] : 0.0f;
    }
  }
}

void whisperGemmRows(const WhisperMatrix& w, int64_t rowBegin, int64_t rowEnd, const float* packedX, int64_t n,
                     float* y, int64_t ldy, const WhisperGemmEpilogue& epilogue) {
  if (epilogue.gelu && epilogue.accumulate) throw std::invalid_argument("GELU and accumulate in one product");
  const int64_t slice = rowEnd - rowBegin;
  if (slice <= 0 || n <= 0) return;
  const int64_t cols = w.cols;
  const int64_t panels = (slice + kNr - 1) / kNr;
  // Kept per thread: a fresh buffer would come from mmap and page-fault on every product.
  // Panels on cache-line boundaries: the kernel's two loads per step never straddle lines.
  thread_local WhisperScratchFloats panelScratch;
  thread_local WhisperFloatBuffer rowValues = whisperAlignedFloats(kNr * kKc);
  float* const packed = panelScratch.reserve(panels * kKc * kNr);
  // Fetches columns [k, k + kKc) of rows [rowFrom, rowTo) of the slice: the rows are short runs
  // far apart, which the hardware prefetchers do not follow, and expanding them would
  // otherwise wait on memory one run after another. Fetched well ahead they would not
  // survive the inputs streaming through the caches: a panel's rows are fetched while
  // the one before it is expanded.
  auto prefetchRuns = [&](int64_t k, int64_t rowFrom, int64_t rowTo) {
    if (k >= cols) return;
    const int64_t from = columnOffset(w.type, k);
    const int64_t to = k + kKc < cols ? columnOffset(w.type, k + kKc) : w.rowBytes;
    for (int64_t r = rowFrom; r < std::min(rowTo, rowEnd); ++r) {
      // Every cache line the run touches: runs start anywhere within a line.
      const auto first = reinterpret_cast<uintptr_t>(w.row(r) + from) & ~uintptr_t{63};
      const auto end = reinterpret_cast<uintptr_t>(w.row(r) + to);
      for (uintptr_t line = first; line < end; line += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_T0);
      }
    }
  };
  prefetchRuns(0, rowBegin, rowBegin + kNr);
  for (int64_t k0 = 0; k0 < cols; k0 += kKc) {
    const int64_t kc = std::min(kKc, cols - k0);
    // Panel p holds rows p·kNr … p·kNr + kNr − 1 of the slice, column after column.
    for (int64_t p = 0; p < panels; ++p) {
      prefetchRuns(k0, rowBegin + (p + 1) * kNr, rowBegin + (p + 2) * kNr);
      packPanel(w, rowBegin + p * kNr, std::min<int64_t>(kNr, slice - p * kNr), k0, kc, packed + p * kc * kNr,
                rowValues.get());
    }
    Tile tile;
    tile.first = k0 == 0;
    tile.last = k0 + kc >= cols;
    tile.scale = epilogue.scale;
    tile.gelu = epilogue.gelu;
    tile.accumulate = epilogue.accumulate;
    // Each panel stays in the first-level cache while it meets every block of kMr
    // inputs of a run of kMc, whose packed columns (kMc × kc) stay in the second.
    for (int64_t ib = 0; ib < n; ib += kMc) {
      const int64_t ie = std::min(n, ib + kMc);
      // The next block of columns' first panel, on its way during the last run.
      if (ie == n) prefetchRuns(k0 + kKc, rowBegin, rowBegin + kNr);
      for (int64_t p = 0; p < panels; ++p) {
        const int64_t column = rowBegin + p * kNr;
        tile.nr = static_cast<int>(std::min<int64_t>(kNr, slice - p * kNr));
        tile.bias = epilogue.bias != nullptr ? epilogue.bias + column : nullptr;
        const float* panel = packed + p * kc * kNr;
        for (int64_t i0 = ib; i0 < ie; i0 += kMr) {
          kKernels<true>[std::min<int64_t>(kMr, n - i0)](kc, packedX + i0 * cols + k0 * kMr, 0, panel,
                                                        y + i0 * ldy + column, ldy, tile);
        }
      }
    }
  }
}

int64_t whisperAttentionScoreFloats(int64_t ctx) { return kMr * ((ctx + 15) / 16 * 16); }

int64_t whisperPackedHeadFloats(int64_t ctx, int64_t dh) {
  const int64_t keys = (ctx + kNr - 1) / kNr * kNr * dh;
  const int64_t values = (dh + kNr - 1) / kNr * kNr * ctx;
  return std::max(keys, values);
}

void whisperPackHeadKeys(const float* keys, int64_t ld, int64_t ctx, int64_t dh, float* packed) {
  // Panels of kNr keys: step d holds value d of each; whole runs of 16 keys and 16
  // values go through a transpose.
  const bool wide = whisperHasWideGemm() && dh % 16 == 0;
  for (int64_t p = 0; p < (ctx + kNr - 1) / kNr; ++p) {
    float* panel = packed + p * dh * kNr;
    for (int64_t j = 0; j < kNr; j += 16) {
      const int64_t first = p * kNr + j;
      if (wide && first + 16 <= ctx) {
        for (int64_t d = 0; d < dh; d += 16) transpose16(keys + first * ld + d, ld, panel + d * kNr + j, kNr);
        continue;
      }
      for (int64_t key = first; key < first + 16; ++key) {
        for (int64_t d = 0; d < dh; ++d) panel[d * kNr + key - p * kNr] = key < ctx ? keys[key * ld + d] : 0.0f;
      }
    }
  }
}

void whisperPackHeadValues(const float* values, int64_t ld, int64_t ctx, int64_t dh, float* packed) {
  // Panels of kNr dimensions: step j holds them for key j.
  for (int64_t p = 0; p < (dh + kNr - 1) / kNr; ++p) {
    float* panel = packed + p * ctx * kNr;
    const int64_t count = std::min<int64_t>(kNr, dh - p * kNr);
    for (int64_t key = 0; key < ctx; ++key) {
      float* step = panel + key * kNr;
      std::memcpy(step, values + key * ld + p * kNr, static_cast<size_t>(count) * sizeof(float));
      std::fill(step + count, step + kNr, 0.0f);
    }
  }
}

void whisperAttendQueries(const float* q, int64_t ldq, int64_t rows, const float* packedKeys,
                          const float* packedValues, int64_t ctx, int64_t dh, float scale, float* scores, float* out,
                          int64_t ldo) {
  const int64_t keyPanels = (ctx + kNr - 1) / kNr;
  const int64_t valuePanels = (dh + kNr - 1) / kNr;
  // Rows of scores a whole number of cache lines apart (with `scores` on a line boundary,
  // the kernel's stores never straddle two).
  const int64_t ld = (ctx + 15) / 16 * 16;
  for (int64_t i0 = 0; i0 < rows; i0 += kMr) {
    const Kernel run = kKernels<false>[std::min<int64_t>(kMr, rows - i0)];
    const int64_t count = std::min<int64_t>(kMr, rows - i0);
    // Scores of kMr queries against every key, then their softmax, then the weighted
    // values, while the rows of scores are still in cache.
    Tile product;
    product.scale = scale;
    for (int64_t p = 0; p < keyPanels; ++p) {
      product.nr = static_cast<int>(std::min<int64_t>(kNr, ctx - p * kNr));
      run(dh, q + i0 * ldq, ldq, packedKeys + p * dh * kNr, scores + p * kNr, ld, product);
    }
    float inverse[kMr];
    for (int64_t i = 0; i < count; ++i) inverse[i] = exponentiateRow(scores + i * ld, ctx);
    for (int64_t k0 = 0; k0 < ctx; k0 += kKc) {
      const int64_t kc = std::min(kKc, ctx - k0);
      Tile weighted;
      weighted.first = k0 == 0;
      weighted.last = k0 + kc >= ctx;
      for (int64_t p = 0; p < valuePanels; ++p) {
        weighted.nr = static_cast<int>(std::min<int64_t>(kNr, dh - p * kNr));
        run(kc, scores + k0, ld, packedValues + (p * ctx + k0) * kNr, out + i0 * ldo + p * kNr, ldo,
            weighted);
      }
    }
    // The weights were left unnormalised: the sum of the weighted values is divided once.
    for (int64_t i = 0; i < count; ++i) {
      float* row = out + (i0 + i) * ldo;
      for (int64_t c = 0; c < dh; ++c) row[c] *= inverse[i];
    }
  }
}

double whisperMeasureFmaPeak(int lanes, double seconds) {
  __builtin_cpu_init();
  if (lanes == 16 && !__builtin_cpu_supports("avx512f")) return 0.0;
  if (lanes == 8 && !(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))) return 0.0;
  if (lanes != 8 && lanes != 16) return 0.0;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  double flops = 0.0;
  double elapsed = 0.0;
  constexpr int64_t kRounds = 1 << 20;
  do {
    flops += lanes == 16 ? fmaLoop512(kRounds) : fmaLoop256(kRounds);
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return flops / elapsed / 1e9;
}

}  // namespace murmurel
