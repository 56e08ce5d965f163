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

// One thread's share of y = x·Wᵀ + b against the plain double computation on the same
// stored weights, for shapes that leave partial panels, partial row blocks and partial
// column blocks, slices that start inside the matrix, and inputs with a row stride wider
// than the matrix. Values outside the slice must stay untouched.
TEST(WhisperGemmTest, RowSlicesMatchThePlainProduct) {
  if (!whisperHasWideGemm()) GTEST_SKIP() << "the processor has no AVX-512";
  struct Case {
    WhisperTensorType type;
    int64_t rows, cols, n;
    int64_t begin, end;
    int64_t ldx;  // ≥ cols
    bool bias;
    size_t misalign;  // bytes the weights start past an aligned address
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

    whisperGemmRows(w, c.begin, c.end, c.bias ? bias.data() : nullptr, x.data(), c.ldx, c.n, y.data(), c.rows);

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
        ASSERT_NEAR(actual, expected, 1e-6 * magnitude + 1e-6) << "row " << r << ", input " << i;
      }
    }
  }
}

}  // namespace
}  // namespace murmurel
