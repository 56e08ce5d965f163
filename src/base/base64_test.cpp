#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace murmurel {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// RFC 4648 section 10 vectors, which also cover both padding shapes.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64Encode(bytesOf(plain)), encoded) << plain;
    EXPECT_EQ(base64Decode(encoded), bytesOf(plain)) << encoded;
  }
}

TEST(Base64, UsesTheStandardAlphabetForTheLastTwoValues) {
  const std::vector<std::uint8_t> bytes = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64Encode(bytes), "+/+/");
  EXPECT_EQ(base64Decode("+/+/"), bytes);
}

TEST(Base64, RoundTripsEveryByteValueAtEveryLengthRemainder) {
  std::mt19937 random(7);
  std::vector<std::size_t> sizes = {255, 256, 257, 4097, 5 << 20};  // the last takes the huge-page path
  for (std::size_t size = 1; size <= 24; ++size) sizes.push_back(size);  // every tail of the wide loops
  for (std::size_t size : sizes) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i < 256 ? i : random());
    const std::string text = base64Encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(base64Decode(text), bytes) << size;
  }
}

TEST(Base64, AppendKeepsWhatIsAlreadyInTheString) {
  std::string out = "prefix:";
  base64EncodeAppend(bytesOf("foob"), out);
  EXPECT_EQ(out, "prefix:Zm9vYg==");
}

TEST(Base64, RefusesMalformedText) {
  const std::string_view cases[] = {
      "Zg",         // padding missing
      "Zg=",        // length not a multiple of 4
      "Zm9vY",      // length not a multiple of 4
      "Zm9v\n",     // line break
      "Zm 9",       // space
      "Zm9v Yg==",  // space between quads
      "Zm-v",       // URL-safe alphabet
      "Zm_v",       // URL-safe alphabet
      "Z===",       // three padding characters
      "====",       // padding only
      "Zm=v",       // padding inside the last quad
      "Zg==Zm9v",   // padding inside the text
      "Zm9=Zm9v",   // padding inside the text
      "Zm9v\xc3\xa9==", // non-ASCII
      std::string_view("Zm\0v", 4),
  };
  for (std::string_view text : cases) EXPECT_FALSE(base64Decode(text).has_value()) << text;
}

TEST(Base64, RefusesABadCharacterAtAnyPosition) {
  const std::string valid = base64Encode(bytesOf("a text long enough for several steps!"));
  for (std::size_t i = 0; i < valid.size(); ++i) {
    for (char bad : {'*', '=', '\n', '\x80'}) {
      std::string text = valid;
      if (text[i] == '=' && bad == '=') continue;
      text[i] = bad;
      EXPECT_FALSE(base64Decode(text).has_value()) << text;
    }
  }
}

TEST(Base64, AcceptsNonZeroBitsUnderThePadding) {
  // "Zh==" carries two stray low bits; the byte is still 'f'.
  EXPECT_EQ(base64Decode("Zh=="), bytesOf("f"));
  EXPECT_EQ(base64Decode("Zm9="), bytesOf("fo"));
}

}  // namespace
}  // namespace murmurel
