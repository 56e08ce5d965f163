#include "worker/engines/whisper_gemm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "worker/engines/whisper_quantization.h"

namespace murmurel {
namespace {

// Random stored rows of `type` with sane block scales (and offsets) in place of random bits.
std::vector<uint8_t> randomRows(WhisperTensorType type, int64_t rows, int64_t cols, int64_t& rowBytes, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  if (type == WhisperTensorType::f32 || type == WhisperTensorType::f16) {
    const int64_t size = type == WhisperTensorType::f32 ? 4 : 2;
    rowBytes = cols * size;
    std::vector<uint8_t> bytes(static_cast<size_t>(rows * rowBytes));
    for (int64_t i = 0; i < rows * cols; ++i) {
      const float v = normal(rng);
      if (type == WhisperTensorType::f32) {
        std::memcpy(bytes.data() + 4 * i, &v, 4);
      } else {
        const uint16_t h = whisperFloatToHalf(v);
        std::memcpy(bytes.data() + 2 * i, &h, 2);
      }
    }
    return bytes;
  }
  const int64_t blockBytes = whisperBlockBytes(type);
  rowBytes = cols / 32 * blockBytes;
  std::vector<uint8_t> bytes(static_cast<size_t>(rows * rowBytes));
  for (auto& byte : bytes) byte = static_cast<uint8_t>(rng());
  const bool withOffset = type == WhisperTensorType::q4_1 || type == WhisperTensorType::q5_1;
  for (int64_t b = 0; b < rows * cols / 32; ++b) {
    for (int field = 0; field < (withOffset ? 2 : 1); ++field) {
      const uint16_t half = whisperFloatToHalf(0.01f * static_cast<float>(rng() % 100 + 1) * (field == 1 ? -1.0f : 1.0f));
      std::memcpy(bytes.data() + b * blockBytes + 2 * field, &half, 2);
    }
  }
  return bytes;
}

double geluOf(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }

// One thread's share of y = x·Wᵀ + b against the plain double computation on the same
// stored weights, for shapes that leave partial panels, partial row blocks and partial
// column blocks, slices that start inside the matrix, and inputs with a row stride wider
// than the matrix; with GELU on the way out, or added to what y holds. Values outside
// the slice must stay untouched.
TEST(WhisperGemmTest, RowSlicesMatchThePlainProduct) {
  if (!whisperHasWideGemm()) GTEST_SKIP() << "the processor has no AVX-512";
  struct Case {
    WhisperTensorType type;
    int64_t rows, cols, n;
    int64_t begin, end;
    int64_t ldx;  // ≥ cols
    bool bias;
    size_t misalign;  // bytes the weights start past an aligned address
    bool gelu = false;
    bool accumulate = false;
  };
  const Case cases[] = {
      {WhisperTensorType::q5_0, 96, 256, 24, 0, 96, 256, true, 0},        // whole panels and row blocks
      {WhisperTensorType::q5_0, 100, 544, 13, 32, 100, 544, true, 0},     // a partial last panel and row block
      {WhisperTensorType::q4_0, 64, 320, 1, 0, 64, 320, false, 0},        // one input row
      {WhisperTensorType::q4_1, 40, 288, 12, 0, 40, 300, true, 0},        // ldx wider than cols
      {WhisperTensorType::q5_1, 33, 96, 25, 1, 33, 96, true, 0},          // a slice of 32 starting at row 1
      {WhisperTensorType::q8_0, 70, 512, 7, 0, 70, 512, true, 0},         // two column blocks exactly
      {WhisperTensorType::f16, 48, 200, 11, 16, 48, 200, true, 0},        // columns no multiple of 32
      {WhisperTensorType::f32, 50, 240, 30, 0, 50, 240, true, 2},         // weights off their alignment
      {WhisperTensorType::f32, 5, 3, 3, 0, 5, 3, false, 1},               // tiny
      {WhisperTensorType::q5_0, 70, 544, 14, 0, 70, 544, true, 0, true},  // GELU after the last column block
      {WhisperTensorType::q8_0, 40, 544, 13, 8, 40, 544, true, 0, false, true},  // added to y, three column blocks
  };
  std::mt19937 rng(4);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << whisperTensorTypeName(c.type) << " " << c.rows << "×" << c.cols << ", n "
                                      << c.n << ", rows [" << c.begin << ", " << c.end << ")");
    int64_t rowBytes = 0;
    const auto stored = randomRows(c.type, c.rows, c.cols, rowBytes, rng);
    std::vector<uint8_t> placed(stored.size() + 8);
    std::memcpy(placed.data() + c.misalign, stored.data(), stored.size());
    const WhisperMatrix w{c.type, c.rows, c.cols, rowBytes, placed.data() + c.misalign};
    std::vector<float> x(static_cast<size_t>(c.n * c.ldx));
    for (float& v : x) v = normal(rng);
    std::vector<float> bias(static_cast<size_t>(c.rows));
    for (float& v : bias) v = normal(rng);
    constexpr float kUntouched = 1234.5f;
    std::vector<float> y(static_cast<size_t>(c.n * c.rows), kUntouched);
    std::vector<float> packed(static_cast<size_t>(whisperPackedInputFloats(c.n, c.cols)), -1.0f);
    whisperPackGemmInput(x.data(), c.ldx, c.n, c.cols, 0, c.n, packed.data());

    whisperGemmRows(w, c.begin, c.end, packed.data(), c.n, y.data(), c.rows,
                    WhisperGemmEpilogue{c.bias ? bias.data() : nullptr, 1.0f, c.gelu, c.accumulate});

    std::vector<float> weights(static_cast<size_t>(c.cols));
    for (int64_t r = 0; r < c.rows; ++r) {
      whisperDequantizeRow(c.type, w.row(r), weights.data(), c.cols);
      for (int64_t i = 0; i < c.n; ++i) {
        const float actual = y[static_cast<size_t>(i * c.rows + r)];
        if (r < c.begin || r >= c.end) {
          ASSERT_EQ(actual, kUntouched) << "row " << r << " outside the slice, input " << i;
          continue;
        }
        double expected = c.bias ? bias[static_cast<size_t>(r)] : 0.0;
        double magnitude = std::fabs(expected);
        for (int64_t k = 0; k < c.cols; ++k) {
          const double term = static_cast<double>(x[static_cast<size_t>(i * c.ldx + k)]) * weights[static_cast<size_t>(k)];
          expected += term;
          magnitude += std::fabs(term);
        }
        if (c.gelu) expected = geluOf(expected);
        if (c.accumulate) {
          expected += kUntouched;
          magnitude += kUntouched;
        }
        ASSERT_NEAR(actual, expected, 1e-6 * magnitude + 1e-6) << "row " << r << ", input " << i;
      }
    }
  }
}

// softmax(scale·q·kᵀ)·v of one head against the double computation, for key counts
// that leave partial panels of keys and more than one block of keys for the weighted
// sum, head widths that leave a partial panel of values, and partial blocks of queries,
// with rows of q, k, v and out interleaved with other heads' (ld wider than dh).
TEST(WhisperGemmTest, AttentionOfOneHeadMatchesThePlainComputation) {
  if (!whisperHasWideGemm()) GTEST_SKIP() << "the processor has no AVX-512";
  struct Case {
    int64_t queries, ctx, dh, ld;
  };
  const Case cases[] = {{24, 64, 64, 64}, {13, 45, 64, 128}, {5, 300, 40, 96}, {30, 577, 64, 192}, {1, 1, 8, 8}};
  std::mt19937 rng(9);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.queries << " queries, " << c.ctx << " keys, dh " << c.dh);
    std::vector<float> q(static_cast<size_t>(c.queries * c.ld)), k(static_cast<size_t>(c.ctx * c.ld)), v(k.size());
    for (float& value : q) value = normal(rng);
    for (float& value : k) value = normal(rng);
    for (float& value : v) value = normal(rng);
    const int64_t headFloats = whisperPackedHeadFloats(c.ctx, c.dh);
    std::vector<float> keys(static_cast<size_t>(headFloats), NAN), values(keys.size(), NAN);
    whisperPackHeadKeys(k.data(), c.ld, c.ctx, c.dh, keys.data());
    whisperPackHeadValues(v.data(), c.ld, c.ctx, c.dh, values.data());
    std::vector<float> scores(static_cast<size_t>(whisperAttentionScoreFloats(c.ctx)));
    constexpr float kUntouched = 1234.5f;
    std::vector<float> out(static_cast<size_t>(c.queries * c.ld), kUntouched);
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.dh));

    whisperAttendQueries(q.data(), c.ld, c.queries, keys.data(), values.data(), c.ctx, c.dh, scale, scores.data(),
                         out.data(), c.ld);

    for (int64_t i = 0; i < c.queries; ++i) {
      std::vector<double> weights(static_cast<size_t>(c.ctx));
      double top = -INFINITY;
      for (int64_t j = 0; j < c.ctx; ++j) {
        double dot = 0.0;
        for (int64_t d = 0; d < c.dh; ++d) dot += static_cast<double>(q[static_cast<size_t>(i * c.ld + d)]) * k[static_cast<size_t>(j * c.ld + d)];
        weights[static_cast<size_t>(j)] = dot * scale;
        top = std::max(top, dot * scale);
      }
      double total = 0.0;
      for (double& w : weights) total += (w = std::exp(w - top));
      for (int64_t d = 0; d < c.ld; ++d) {
        const float actual = out[static_cast<size_t>(i * c.ld + d)];
        if (d >= c.dh) {
          ASSERT_EQ(actual, kUntouched) << "query " << i << ", column " << d << " of another head";
          continue;
        }
        double expected = 0.0;
        for (int64_t j = 0; j < c.ctx; ++j) expected += weights[static_cast<size_t>(j)] / total * v[static_cast<size_t>(j * c.ld + d)];
        ASSERT_NEAR(actual, expected, 1e-5) << "query " << i << ", value " << d;
      }
    }
  }
}

}  // namespace
}  // namespace murmurel
