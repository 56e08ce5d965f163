#include "worker/engines/whisper_gemm.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "worker/engines/whisper_kernels.h"
#include "worker/engines/whisper_quantization.h"

namespace murmurel {

namespace {

// The kernel keeps a kMr × kNr block of y in 24 of the 32 vector registers: per step
// over k, two loads of packed weights and kMr broadcasts of inputs feed 2·kMr FMAs.
constexpr int kMr = 12;
constexpr int kNr = 32;
// Columns of the weights expanded at a time: one panel (kKc × kNr floats, 32 KiB) is
// reused by every kMr rows of inputs while it sits in the first-level cache.
constexpr int64_t kKc = 256;

#define WHISPER_WIDE __attribute__((target("avx512f")))
// Loops over a fixed number of rows or chains, unrolled whole so that their arrays of
// accumulators become registers (-O2 leaves them rolled, in memory).
#define WHISPER_UNROLL _Pragma("GCC unroll 16")

// Adds x (mr rows of kc values, ldx apart) times one packed panel (kc steps of kNr
// weights) to the block of y at `y` (mr rows, ldy apart, nr ≤ kNr valid columns). On
// the first block of columns (`first`) y is overwritten, with the bias added if any.
template <int kRows>
WHISPER_WIDE void kernel(int64_t kc, const float* x, int64_t ldx, const float* panel, float* y, int64_t ldy, bool first,
                         const float* bias, int nr) {
  __m512 acc[kRows][2];
  WHISPER_UNROLL for (int i = 0; i < kRows; ++i) acc[i][0] = acc[i][1] = _mm512_setzero_ps();
  for (int64_t k = 0; k < kc; ++k, panel += kNr) {
    const __m512 b0 = _mm512_loadu_ps(panel);
    const __m512 b1 = _mm512_loadu_ps(panel + 16);
    WHISPER_UNROLL for (int i = 0; i < kRows; ++i) {
      const __m512 a = _mm512_set1_ps(x[i * ldx + k]);
      acc[i][0] = _mm512_fmadd_ps(a, b0, acc[i][0]);
      acc[i][1] = _mm512_fmadd_ps(a, b1, acc[i][1]);
    }
  }
  const auto m0 = static_cast<__mmask16>(nr >= 16 ? 0xffff : (1u << nr) - 1u);
  const auto m1 = static_cast<__mmask16>(nr >= 32 ? 0xffff : nr <= 16 ? 0u : (1u << (nr - 16)) - 1u);
  __m512 base0 = _mm512_setzero_ps();
  __m512 base1 = _mm512_setzero_ps();
  if (first && bias != nullptr) {
    base0 = _mm512_maskz_loadu_ps(m0, bias);
    base1 = _mm512_maskz_loadu_ps(m1, bias + 16);
  }
  WHISPER_UNROLL for (int i = 0; i < kRows; ++i) {
    float* out = y + i * ldy;
    if (!first) {
      base0 = _mm512_maskz_loadu_ps(m0, out);
      base1 = _mm512_maskz_loadu_ps(m1, out + 16);
    }
    _mm512_mask_storeu_ps(out, m0, _mm512_add_ps(acc[i][0], base0));
    _mm512_mask_storeu_ps(out + 16, m1, _mm512_add_ps(acc[i][1], base1));
  }
}

using Kernel = void (*)(int64_t, const float*, int64_t, const float*, float*, int64_t, bool, const float*, int);

constexpr Kernel kKernels[kMr + 1] = {nullptr,    kernel<1>, kernel<2>, kernel<3>,  kernel<4>,  kernel<5>, kernel<6>,
                                      kernel<7>,  kernel<8>, kernel<9>, kernel<10>, kernel<11>, kernel<12>};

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

}  // namespace

bool whisperHasWideGemm() {
  static const bool has = detectWideGemm();
  return has;
}

void whisperGemmRows(const WhisperMatrix& w, int64_t rowBegin, int64_t rowEnd, const float* bias, const float* x,
                     int64_t ldx, int64_t n, float* y, int64_t ldy) {
  const int64_t slice = rowEnd - rowBegin;
  if (slice <= 0 || n <= 0) return;
  const int64_t cols = w.cols;
  const int64_t panels = (slice + kNr - 1) / kNr;
  // Kept per thread: a fresh buffer would come from mmap and page-fault on every product.
  thread_local std::vector<float> packed;
  thread_local std::vector<float> rowValues;
  if (packed.size() < static_cast<size_t>(panels * kKc * kNr)) packed.resize(static_cast<size_t>(panels * kKc * kNr));
  if (rowValues.size() < static_cast<size_t>(kKc)) rowValues.resize(static_cast<size_t>(kKc));
  for (int64_t k0 = 0; k0 < cols; k0 += kKc) {
    const int64_t kc = std::min(kKc, cols - k0);
    // Panel p holds rows p·kNr … p·kNr + kNr − 1 of the slice, column after column;
    // rows past the slice's end are zeros.
    for (int64_t r = 0; r < panels * kNr; ++r) {
      float* column = packed.data() + (r / kNr) * kc * kNr + r % kNr;
      if (r < slice) {
        whisperExpandRow(w.type, w.row(rowBegin + r) + columnOffset(w.type, k0), rowValues.data(), kc);
        for (int64_t k = 0; k < kc; ++k) column[k * kNr] = rowValues[static_cast<size_t>(k)];
      } else {
        for (int64_t k = 0; k < kc; ++k) column[k * kNr] = 0.0f;
      }
    }
    const bool first = k0 == 0;
    for (int64_t i0 = 0; i0 < n; i0 += kMr) {
      const Kernel run = kKernels[std::min<int64_t>(kMr, n - i0)];
      for (int64_t p = 0; p < panels; ++p) {
        const int64_t column = rowBegin + p * kNr;
        run(kc, x + i0 * ldx + k0, ldx, packed.data() + p * kc * kNr, y + i0 * ldy + column, ldy, first,
            bias != nullptr ? bias + column : nullptr, static_cast<int>(std::min<int64_t>(kNr, slice - p * kNr)));
      }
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
