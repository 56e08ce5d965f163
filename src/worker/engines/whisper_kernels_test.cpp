/*
 * Checks each kernel against a plain double-precision or portable computation: softmax, GELU, f32
 * dot products from unaligned rows, the 8-bit rounding of inputs, batched and multi-row quantized
 * dot products, and the attention run. Every input comes from a seeded normal distribution, so a
 * failure repeats run after run. Quantized rows are random bytes whose per-block half-precision
 * fields are overwritten with bounded values. Tests that force the narrow path switch it back off
 * before any assertion, so a failed assertion cannot leave later tests on that path.
 */
#include "worker/engines/whisper_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "worker/engines/whisper_quantization.h"

namespace murmurel {
namespace {

// Draws `count` normal samples with standard deviation `scale` from a Mersenne twister seeded with
// `seed`; the same seed always gives the same values.
std::vector<float> randomValues(size_t count, float scale, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, scale);
  std::vector<float> values(count);
  for (float& v : values) v = normal(rng);
  return values;
}

// Counts 7, 8 and 9 sit just below, on and just above a multiple of 8, next to a single value and
// two long runs; the count doubles as the seed.
TEST(WhisperKernelsTest, SoftmaxMatchesTheDoubleFormula) {
  for (size_t count : {1u, 7u, 8u, 9u, 300u, 1500u}) {
    auto values = randomValues(count, 6.0f, static_cast<uint32_t>(count));
    // Only for the longer runs, so the maximum stays finite and the reference gives exactly 0 at
    // index 1.
    if (count > 2) values[1] = -std::numeric_limits<float>::infinity();  // a masked position
    std::vector<double> expected(count);
    double top = -std::numeric_limits<double>::infinity();
    for (float v : values) top = std::max(top, static_cast<double>(v));
    double total = 0.0;
    // The reference subtracts the maximum in double before exponentiating; `total` is summed as
    // each expected weight is stored.
    for (size_t i = 0; i < count; ++i) total += expected[i] = std::exp(values[i] - top);
    whisperSoftmax(values.data(), static_cast<int64_t>(count));
    for (size_t i = 0; i < count; ++i) {
      // An absolute bound is enough here because every probability lies in [0, 1].
      ASSERT_NEAR(values[i], expected[i] / total, 1e-6) << count << " values, index " << i;
    }
  }
}

// About 1750 evenly spaced points over [−12, 12], plus signed zeros, tiny values and large
// magnitudes where GELU is almost x or almost 0. The bound is 1e-6 plus a millionth of the exact
// value, which allows about 0.03 at 3e4.
TEST(WhisperKernelsTest, GeluStaysWithinAMillionthOfTheErfForm) {
  std::vector<float> values;
  for (float v = -12.0f; v <= 12.0f; v += 0.0137f) values.push_back(v);
  values.insert(values.end(), {0.0f, -0.0f, 1e-8f, -1e-8f, 40.0f, -40.0f, 3e4f, -3e4f});
  std::vector<float> actual = values;
  whisperGelu(actual.data(), static_cast<int64_t>(actual.size()));
  for (size_t i = 0; i < values.size(); ++i) {
    const double x = values[i];
    const double exact = 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
    ASSERT_NEAR(actual[i], exact, 1e-6 + 1e-6 * std::fabs(exact)) << "x = " << x;
  }
}

// Rows of f32 tensors lie wherever the file's packing put them; every offset within a
// word must give the same dot product.
TEST(WhisperKernelsTest, F32RowsAtAnyByteOffsetGiveTheSameDotProduct) {
  // The row holds 1283 values so that every count can be read in full; 1283 and 5 leave tails
  // beyond a multiple of 32, while 1280 does not.
  const auto row = randomValues(1280 + 3, 1.0f, 5);
  const auto x = randomValues(1283, 1.0f, 6);
  for (int64_t count : {1280, 1283, 5}) {
    double expected = 0.0;
    for (int64_t i = 0; i < count; ++i) expected += static_cast<double>(row[static_cast<size_t>(i)]) * x[static_cast<size_t>(i)];
    // Copying at byte offsets 1 to 3 gives float rows that are not on a 4-byte boundary.
    for (size_t offset = 0; offset < 4; ++offset) {
      std::vector<uint8_t> bytes(offset + row.size() * 4);
      std::memcpy(bytes.data() + offset, row.data(), row.size() * 4);
      const float dot = whisperDotRow(WhisperTensorType::f32, bytes.data() + offset, count, x.data(), nullptr);
      // Relative bound of 1e-4 against a double reference, with a floor of 1 for sums near zero.
      EXPECT_NEAR(dot, expected, 1e-4 * std::max(1.0, std::fabs(expected))) << "offset " << offset << ", " << count;
    }
  }
}

// Rounding an input to 8-bit blocks gives the codes, scales and sums of the definition:
// scale = largest magnitude / 127, codes rounded to nearest (ties to even), for blocks of
// random values, an all-zero block, one whose largest value is negative, and halves.
TEST(WhisperKernelsTest, RoundedInputsFollowTheDefinition) {
  // Six blocks: 0, 4 and 5 random; 1 all zeros; 2 with −7.5 planted at index 69; 3 a ramp whose
  // largest magnitude is the first value, −63, so its scale is 63/127 and its first code is −127.
  auto x = randomValues(32 * 6, 3.0f, 41);
  std::fill(x.begin() + 32, x.begin() + 64, 0.0f);
  x[64 + 5] = -7.5f;
  for (int j = 0; j < 32; ++j) x[static_cast<size_t>(96 + j)] = 127.0f * static_cast<float>(j - 16) / 32.0f + 0.5f;
  WhisperQ8Vector rounded;
  rounded.assign(x.data(), static_cast<int64_t>(x.size()));
  ASSERT_EQ(rounded.q.size(), x.size());
  for (size_t b = 0; b < x.size() / 32; ++b) {
    SCOPED_TRACE(::testing::Message() << "block " << b);
    float top = 0.0f;
    for (size_t j = 0; j < 32; ++j) top = std::max(top, std::fabs(x[b * 32 + j]));
    const float d = top / 127.0f;
    // A zero block gives scale 0 and inverse 0, so every code and the block sum are 0 with no
    // division by zero.
    const float inverse = d > 0.0f ? 1.0f / d : 0.0f;
    int total = 0;
    for (size_t j = 0; j < 32; ++j) {
      // nearbyint in the default rounding mode rounds ties to even, and the codes must match
      // exactly, not within a tolerance.
      const auto code = static_cast<int>(std::nearbyint(x[b * 32 + j] * inverse));
      ASSERT_EQ(rounded.q[b * 32 + j], code) << "value " << j;
      total += code;
    }
    // Exact float equality: scale and sum must come out of the same float operations as this
    // reference.
    EXPECT_EQ(rounded.scale[b], d);
    EXPECT_EQ(rounded.sum[b], d * static_cast<float>(total));
  }
}

// A batch of inputs against one packed row gives what each input gives alone, for every
// batch size with a kernel of its own and for batches split over several kernels, with
// and without the VNNI kernels.
TEST(WhisperKernelsTest, ManyInputsAgainstOneRowMatchOneAtATime) {
  std::mt19937 rng(9);
  for (auto type : {WhisperTensorType::q4_0, WhisperTensorType::q4_1, WhisperTensorType::q5_0,
                    WhisperTensorType::q5_1, WhisperTensorType::q8_0}) {
    SCOPED_TRACE(std::string(whisperTensorTypeName(type)));
    constexpr int64_t kCount = 1280;
    const int64_t blockBytes = whisperBlockBytes(type);
    // 1280 values make 40 blocks of 32.
    std::vector<uint8_t> row(static_cast<size_t>(kCount / 32 * blockBytes));
    for (auto& byte : row) byte = static_cast<uint8_t>(rng());
    for (int64_t b = 0; b < kCount / 32; ++b) {  // sane scales (and offsets) in place of random bits
      // Field 0, at bytes 0 and 1, becomes a positive scale from 0.01 to 1.00; field 1, at bytes 2
      // and 3 and only for q4_1 and q5_1, becomes a negative offset of the same size range.
      for (int field = 0; field < (type == WhisperTensorType::q4_1 || type == WhisperTensorType::q5_1 ? 2 : 1); ++field) {
        const uint16_t half = whisperFloatToHalf(0.01f * static_cast<float>(rng() % 100 + 1) * (field == 1 ? -1.0f : 1.0f));
        std::memcpy(row.data() + b * blockBytes + 2 * field, &half, 2);
      }
    }
    // Eleven rounded inputs, seeds 20 to 30; batch sizes 1 through 11 are each tried.
    std::vector<WhisperQ8Vector> inputs(11);
    for (size_t i = 0; i < inputs.size(); ++i) {
      const auto x = randomValues(kCount, 1.0f, static_cast<uint32_t>(20 + i));
      inputs[i].assign(x.data(), kCount);
    }
    for (int n = 1; n <= 11; ++n) {
      float many[11];
      whisperDotRowMany(type, row.data(), kCount, inputs.data(), n, many);
      // The AVX2 kernels (no VNNI, whatever this processor has) sum the same integers.
      float narrow[11];
      whisperForceNarrowVectors(true);
      whisperDotRowMany(type, row.data(), kCount, inputs.data(), n, narrow);
      // Switched back before the assertions, since a failing ASSERT returns from the test.
      whisperForceNarrowVectors(false);
      for (int i = 0; i < n; ++i) {
        const float alone = whisperDotRow(type, row.data(), kCount, nullptr, &inputs[static_cast<size_t>(i)]);
        const float portable = whisperDotRowPortable(type, row.data(), kCount, nullptr, &inputs[static_cast<size_t>(i)]);
        // The batched and narrow results must equal the single-row result bit for bit; the
        // portable one only has to fall within a 1e-3 relative bound.
        ASSERT_EQ(many[i], alone) << n << " inputs, input " << i;
        ASSERT_EQ(narrow[i], many[i]) << n << " inputs, input " << i << " without VNNI";
        ASSERT_NEAR(many[i], portable, 1e-3 * (1.0f + std::fabs(portable)));
      }
    }
  }
}

// Runs of rows against one input (worked two rows at a time where the processor allows)
// give what each row gives alone, with and without the VNNI kernels: odd and even runs,
// odd and even numbers of blocks per row, rows apart by more than their length.
TEST(WhisperKernelsTest, RunsOfRowsMatchOneRowAtATime) {
  std::mt19937 rng(17);
  for (auto type : {WhisperTensorType::q4_0, WhisperTensorType::q4_1, WhisperTensorType::q5_0,
                    WhisperTensorType::q5_1, WhisperTensorType::q8_0}) {
    // 1280 values give an even 40 blocks per row, 96 an odd 3.
    for (int64_t count : {int64_t{1280}, int64_t{96}}) {
      SCOPED_TRACE(::testing::Message() << whisperTensorTypeName(type) << ", " << count << " values");
      const int64_t blockBytes = whisperBlockBytes(type);
      // Seven spare bytes per row put rows further apart than their length and off any block
      // boundary.
      const int64_t rowBytes = count / 32 * blockBytes + 7;
      constexpr int64_t kRows = 7;
      std::vector<uint8_t> rows(static_cast<size_t>(kRows * rowBytes));
      for (auto& byte : rows) byte = static_cast<uint8_t>(rng());
      for (int64_t r = 0; r < kRows; ++r) {
        for (int64_t b = 0; b < count / 32; ++b) {
          uint8_t* block = rows.data() + r * rowBytes + b * blockBytes;
          const bool withOffset = type == WhisperTensorType::q4_1 || type == WhisperTensorType::q5_1;
          for (int field = 0; field < (withOffset ? 2 : 1); ++field) {
            const float value = 0.01f * static_cast<float>(rng() % 100 + 1) * (field == 1 ? -1.0f : 1.0f);
            const uint16_t half = whisperFloatToHalf(value);
            std::memcpy(block + 2 * field, &half, 2);
          }
        }
      }
      const auto x = randomValues(static_cast<size_t>(count), 1.0f, 3);
      WhisperQ8Vector rounded;
      rounded.assign(x.data(), count);
      // A single row, one pair, and seven rows, which leaves one row over after pairs.
      for (int64_t run : {int64_t{1}, int64_t{2}, int64_t{7}}) {
        for (bool narrow : {false, true}) {
          whisperForceNarrowVectors(narrow);
          // Filled with −1 so that an entry the kernel never writes shows up as a mismatch.
          std::vector<float> out(static_cast<size_t>(run), -1.0f);
          whisperDotRows(type, rows.data(), rowBytes, run, count, rounded, out.data());
          // Reset before the assertions so a failure cannot leave the narrow path forced.
          whisperForceNarrowVectors(false);
          for (int64_t r = 0; r < run; ++r) {
            const float alone = whisperDotRow(type, rows.data() + r * rowBytes, count, nullptr, &rounded);
            ASSERT_EQ(out[static_cast<size_t>(r)], alone) << "run of " << run << ", row " << r << (narrow ? " without VNNI" : "");
          }
        }
      }
    }
  }
}

// The attention run against a plain double computation, for cache rows of both
// precisions and for head widths with and without a vector path.
TEST(WhisperKernelsTest, AttentionRunMatchesThePlainComputation) {
  struct Case {
    int64_t dh;
    int64_t count;
    bool half;
  };
  // Head widths 64, 32, 24 and 128, runs from 1 to 1500 keys, and both cache precisions.
  const Case cases[] = {{64, 1, false}, {64, 3, true},   {64, 4, false},  {64, 257, true}, {64, 1500, true},
                        {32, 45, false}, {32, 45, true}, {24, 19, false}, {24, 19, true},  {128, 9, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "dh " << c.dh << ", " << c.count << " keys, " << (c.half ? "f16" : "f32"));
    const auto q = randomValues(static_cast<size_t>(c.dh), 1.0f, 1);
    auto keys = randomValues(static_cast<size_t>(c.dh * c.count), 1.0f, 2);
    auto values = randomValues(static_cast<size_t>(c.dh * c.count), 1.0f, 3);
    // Half copies are built for every case but only passed to the kernel when `half` is set.
    std::vector<uint16_t> halfKeys(keys.size()), halfValues(values.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      halfKeys[i] = whisperFloatToHalf(keys[i]);
      halfValues[i] = whisperFloatToHalf(values[i]);
      if (c.half) {  // the reference sees what the cache holds
        keys[i] = whisperHalfToFloat(halfKeys[i]);
        values[i] = whisperHalfToFloat(halfValues[i]);
      }
    }
    // For dh 64 the scale is 1/8.
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.dh));
    std::vector<double> scores(static_cast<size_t>(c.count));
    // Reference scores in double, then their maximum, as the kernel's `max` field reports it.
    double top = -std::numeric_limits<double>::infinity();
    for (int64_t j = 0; j < c.count; ++j) {
      double dot = 0.0;
      for (int64_t k = 0; k < c.dh; ++k) dot += static_cast<double>(q[static_cast<size_t>(k)]) * keys[static_cast<size_t>(j * c.dh + k)];
      scores[static_cast<size_t>(j)] = dot * scale;
      top = std::max(top, scores[static_cast<size_t>(j)]);
    }
    double sum = 0.0;
    std::vector<double> expected(static_cast<size_t>(c.dh), 0.0);
    // Weights e^(s − top) summed unnormalised, the same quantities as the run's `sum` and `out`.
    for (int64_t j = 0; j < c.count; ++j) {
      const double w = std::exp(scores[static_cast<size_t>(j)] - top);
      sum += w;
      for (int64_t k = 0; k < c.dh; ++k) expected[static_cast<size_t>(k)] += w * values[static_cast<size_t>(j * c.dh + k)];
    }

    std::vector<float> scratch(static_cast<size_t>(c.count));
    // Filled with 99 so that any entry the kernel leaves unwritten fails the comparison.
    std::vector<float> out(static_cast<size_t>(c.dh), 99.0f);
    const void* k = c.half ? static_cast<const void*>(halfKeys.data()) : keys.data();
    const void* v = c.half ? static_cast<const void*>(halfValues.data()) : values.data();
    const WhisperAttentionRun run = whisperAttendRun(q.data(), k, v, c.half, c.dh, c.count, scale, scratch.data(), out.data());
    EXPECT_NEAR(run.max, top, 1e-4 * std::max(1.0, std::fabs(top)));
    EXPECT_NEAR(run.sum, sum, 1e-4 * sum);
    for (int64_t i = 0; i < c.dh; ++i) {
      // Dividing each side by its own sum makes the check independent of small differences in the
      // two maxima.
      ASSERT_NEAR(out[static_cast<size_t>(i)] / run.sum, expected[static_cast<size_t>(i)] / sum, 2e-5) << "value " << i;
    }
  }
}

}  // namespace
}  // namespace murmurel
