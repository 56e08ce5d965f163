/*
 * Checks the conversions and the dequantizer against hand-worked values, then checks the kernels
 * against the dequantizer. Half conversion is tested in both directions on one value of each
 * class, plus overflow and tie rounding. Each quantized type is decoded from a hand-built block
 * laid down twice, so a wrong stride shows. Random 256-value rows of all seven types must expand
 * the same way through both expand routines. Their dot products must also agree with a
 * double-precision dot over the expanded row.
 */
#include "worker/engines/whisper_quantization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "worker/engines/whisper_kernels.h"

namespace murmurel {
namespace {

TEST(WhisperHalfTest, ConvertsEveryClassOfValue) {
  struct Case {
    uint16_t bits;
    float value;
  };
  // Each pair must convert exactly both ways: 0x3c00 is 1.0, 0x7bff is the largest finite half,
  // 0x0400 is the smallest normal (2^-14) and 0x0001 is the smallest subnormal (2^-24).
  const Case cases[] = {
      {0x0000, 0.0f},           {0x3c00, 1.0f},           {0xc000, -2.0f},
      {0x3555, 0.333251953125f}, {0x7bff, 65504.0f},      {0x0400, 6.103515625e-05f},
      {0x0001, 5.9604644775390625e-08f},  // smallest subnormal
      {0x03ff, 6.097555160522461e-05f},   // largest subnormal
      {0x8001, -5.9604644775390625e-08f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whisperHalfToFloat(c.bits), c.value) << std::hex << c.bits;
    EXPECT_EQ(whisperFloatToHalf(c.value), c.bits) << c.value;
  }
  EXPECT_TRUE(std::isinf(whisperHalfToFloat(0x7c00)));
  EXPECT_LT(whisperHalfToFloat(0xfc00), 0.0f);
  EXPECT_TRUE(std::isnan(whisperHalfToFloat(0x7e00)));
  EXPECT_TRUE(std::signbit(whisperHalfToFloat(0x8000)));
  // 1e6 lies beyond 65520, the point from which rounding reaches infinity.
  EXPECT_EQ(whisperFloatToHalf(1e6f), 0x7c00);  // overflow rounds to infinity
  // A half has 10 mantissa bits, so near 1 the spacing is 1/1024. 1 + 1/2048 lies halfway between
  // 0x3c00 and 0x3c01 and goes to the even 0x3c00; 1 + 3/2048 lies halfway between 0x3c01 and
  // 0x3c02 and goes to the even 0x3c02.
  EXPECT_EQ(whisperFloatToHalf(1.0f + 1.0f / 2048), 0x3c00);  // tie rounds to even
  EXPECT_EQ(whisperFloatToHalf(1.0f + 3.0f / 2048), 0x3c02);
}

// Little-endian, matching how the dequantizer reads scales and high-bit words.
void putHalf(std::vector<uint8_t>& out, uint16_t h) {
  out.push_back(static_cast<uint8_t>(h & 0xff));
  out.push_back(static_cast<uint8_t>(h >> 8));
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Blocks written byte by byte with the values worked out by hand from the layouts.
// qs[j] = 0x10·(j % 16) + (15 − j % 16) gives low nibble 15 − j and high nibble j.
std::vector<uint8_t> nibbleBytes() {
  std::vector<uint8_t> qs;
  for (int j = 0; j < 16; ++j) qs.push_back(static_cast<uint8_t>((j << 4) | (15 - j)));
  return qs;
}

struct ExpectedValue {
  int index;
  float value;
};

struct BlockCase {
  const char* name;
  WhisperTensorType type;
  std::vector<uint8_t> block;
  std::vector<ExpectedValue> expected;
};

// Each case's expected entries cover both halves of a block, because low nibbles fill elements
// 0..15 and high nibbles fill 16..31.
std::vector<BlockCase> blockCases() {
  std::vector<BlockCase> cases;
  const auto qs = nibbleBytes();
  {
    std::vector<uint8_t> b;
    putHalf(b, 0x3800);  // d = 0.5
    b.insert(b.end(), qs.begin(), qs.end());
    // element 0: (15 − 8)·0.5; element 15: (0 − 8)·0.5; element 16: (0 − 8)·0.5; element 31: (15 − 8)·0.5
    cases.push_back({"q4_0", WhisperTensorType::q4_0, b, {{0, 3.5f}, {3, 2.0f}, {15, -4.0f}, {16, -4.0f}, {20, -2.0f}, {31, 3.5f}}});
  }
  {
    std::vector<uint8_t> b;
    putHalf(b, 0x3400);  // d = 0.25
    putHalf(b, 0xbc00);  // m = −1
    b.insert(b.end(), qs.begin(), qs.end());
    // With d = 0.25 and m = -1, element 0 is 15·0.25 - 1 = 2.75. Element 17 takes high nibble 1,
    // giving -0.75. Elements 15 and 16 have code 0, which leaves just m.
    cases.push_back({"q4_1", WhisperTensorType::q4_1, b, {{0, 2.75f}, {15, -1.0f}, {16, -1.0f}, {17, -0.75f}, {31, 2.75f}}});
  }
  {
    std::vector<uint8_t> b;
    putHalf(b, 0x4000);  // d = 2
    putU32(b, 0x80000001u);  // fifth bit set for elements 0 and 31
    b.insert(b.end(), qs.begin(), qs.end());
    // element 0: (15 + 16 − 16)·2 = 30; element 1: (14 − 16)·2 = −4; element 31: (15 + 16 − 16)·2 = 30;
    // element 16: (0 − 16)·2 = −32
    cases.push_back({"q5_0", WhisperTensorType::q5_0, b, {{0, 30.0f}, {1, -4.0f}, {16, -32.0f}, {30, -4.0f}, {31, 30.0f}}});
  }
  {
    std::vector<uint8_t> b;
    putHalf(b, 0x3c00);  // d = 1
    putHalf(b, 0x4200);  // m = 3
    putU32(b, 0x00010002u);  // fifth bit for elements 1 and 16
    b.insert(b.end(), qs.begin(), qs.end());
    // element 1: 14 + 16 + 3 = 33; element 16: 0 + 16 + 3 = 19; element 2: 13 + 3 = 16
    cases.push_back({"q5_1", WhisperTensorType::q5_1, b, {{0, 18.0f}, {1, 33.0f}, {2, 16.0f}, {16, 19.0f}, {31, 18.0f}}});
  }
  {
    std::vector<uint8_t> b;
    putHalf(b, 0x3a00);  // d = 0.75
    // Even j store 4j and odd j store -j; the largest, 120 at j = 30, still fits an int8.
    for (int j = 0; j < 32; ++j) b.push_back(static_cast<uint8_t>(static_cast<int8_t>(j % 2 ? -j : j * 4)));
    // element 1: −1·0.75; element 2: 8·0.75; element 31: −31·0.75; element 30: 120·0.75
    cases.push_back({"q8_0", WhisperTensorType::q8_0, b, {{0, 0.0f}, {1, -0.75f}, {2, 6.0f}, {30, 90.0f}, {31, -23.25f}}});
  }
  return cases;
}

TEST(WhisperDequantizeTest, MatchesHandComputedBlocks) {
  for (const auto& c : blockCases()) {
    SCOPED_TRACE(c.name);
    // Checks the hand-built layout, since a block of the wrong length would put the second copy at
    // the wrong offset.
    ASSERT_EQ(static_cast<int64_t>(c.block.size()), whisperBlockBytes(c.type));
    // Two blocks in a row: the second must be read from its own offset.
    std::vector<uint8_t> two = c.block;
    two.insert(two.end(), c.block.begin(), c.block.end());
    // -999 marks any element the dequantizer leaves unwritten.
    std::vector<float> values(64, -999.0f);
    whisperDequantizeRow(c.type, two.data(), values.data(), 64);
    for (const auto& e : c.expected) {
      EXPECT_EQ(values[static_cast<size_t>(e.index)], e.value) << "element " << e.index;
      EXPECT_EQ(values[static_cast<size_t>(32 + e.index)], e.value) << "element " << 32 + e.index;
    }
  }
}

TEST(WhisperDequantizeTest, ZeroScaleGivesZeros) {
  // 22 bytes is one q5_0 block. With every other byte 0xff, all codes are 31 - 16 = 15, so only
  // the zero scale can bring the outputs to 0.
  std::vector<uint8_t> block(22, 0xff);
  block[0] = block[1] = 0;  // q5_0 with d = 0
  std::vector<float> values(32, 1.0f);
  whisperDequantizeRow(WhisperTensorType::q5_0, block.data(), values.data(), 32);
  for (float v : values) EXPECT_EQ(v, 0.0f);
}

// Random packed rows: the vectorised dot products, the portable ones and a float dot
// over the expanded row must agree; the 8-bit rounding of the input costs well under 1 %.
TEST(WhisperKernelTest, DotProductsAgreeForEveryType) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // 256 values are eight 32-value blocks, so every type fills whole blocks.
  const int64_t count = 256;
  std::vector<float> x(count);
  for (auto& v : x) v = normal(rng);
  WhisperQ8Vector x8;
  x8.assign(x.data(), count);
  for (auto type : {WhisperTensorType::f32, WhisperTensorType::f16, WhisperTensorType::q4_0,
                    WhisperTensorType::q4_1, WhisperTensorType::q5_0, WhisperTensorType::q5_1,
                    WhisperTensorType::q8_0}) {
    SCOPED_TRACE(std::string(whisperTensorTypeName(type)));
    // Row size comes from the layout helpers: 256·4 = 1024 bytes for f32, 8·18 = 144 for q4_0.
    const int64_t bytes = count / whisperBlockValues(type) * whisperBlockBytes(type);
    std::vector<uint8_t> row(static_cast<size_t>(bytes));
    // Random bytes fill the codes; scales and float values are overwritten below so that no NaN or
    // infinity gets in.
    for (auto& b : row) b = static_cast<uint8_t>(byte(rng));
    // Keep scales and float values finite and moderate.
    if (type == WhisperTensorType::f32) {
      for (int64_t i = 0; i < count; ++i) {
        const float v = normal(rng);
        std::memcpy(row.data() + 4 * i, &v, 4);
      }
    } else if (type == WhisperTensorType::f16) {
      for (int64_t i = 0; i < count; ++i) {
        const uint16_t h = whisperFloatToHalf(normal(rng));
        std::memcpy(row.data() + 2 * i, &h, 2);
      }
    } else {
      const int64_t stride = whisperBlockBytes(type);
      for (int64_t b = 0; b < count / 32; ++b) {
        uint8_t* block = row.data() + b * stride;
        // The scale is positive and at least 0.01, converted with the function under test.
        const uint16_t d = whisperFloatToHalf(0.01f + 0.1f * std::fabs(normal(rng)));
        std::memcpy(block, &d, 2);
        if (type == WhisperTensorType::q4_1 || type == WhisperTensorType::q5_1) {
          const uint16_t m = whisperFloatToHalf(normal(rng));
          std::memcpy(block + 2, &m, 2);
        }
      }
    }
    std::vector<float> expanded(count);
    whisperDequantizeRow(type, row.data(), expanded.data(), count);
    std::vector<float> vectorExpanded(count);
    whisperExpandRow(type, row.data(), vectorExpanded.data(), count);
    for (int64_t i = 0; i < count; ++i) {
      // A relative tolerance with a tiny absolute floor, so an expected 0 can still pass.
      EXPECT_NEAR(vectorExpanded[i], expanded[i], 1e-6f * std::fabs(expanded[i]) + 1e-30f);
    }
    double exact = 0.0;
    double magnitude = 0.0;
    for (int64_t i = 0; i < count; ++i) {
      // Summed in double as the exact value. The sum of absolute products scales the tolerances,
      // because cancellation can leave the signed sum near zero.
      exact += static_cast<double>(expanded[i]) * x[i];
      magnitude += std::fabs(static_cast<double>(expanded[i]) * x[i]);
    }
    const float portable = whisperDotRowPortable(type, row.data(), count, x.data(), &x8);
    const float fast = whisperDotRow(type, row.data(), count, x.data(), &x8);
    // The quantized paths dot against the 8-bit x8 and get 1 % of the magnitude; the float types
    // only allow for f32 rounding.
    const double rounding = whisperIsQuantized(type) ? 0.01 : 1e-5;
    EXPECT_NEAR(portable, exact, rounding * magnitude);
    // The fast kernels are held to the portable result, not to the exact one.
    EXPECT_NEAR(fast, portable, 1e-5 * magnitude);
  }
}

}  // namespace
}  // namespace murmurel
