/*
 * Tests UTF-8 decoding and tokenizing from polish_text_tokens.h. A parameterized suite feeds
 * broken and valid byte strings to decodeUtf8, then checks both the result and that re-encoding
 * reads back the same. One further case checks how tokenizePolishText splits mixed Latin and Han
 * text and which match keys it gives.
 */
#include "worker/engines/polish_text_tokens.h"

#include <gtest/gtest.h>

namespace murmurel {
namespace {

// One decoding case: its test name, the input bytes, the code points expected (U+FFFD for each
// replaced sequence), and whether decodeUtf8 should report the input as valid.
struct DecodeCase {
  const char* name;
  std::string bytes;
  std::u32string expected;
  bool valid;
};

class Utf8Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8Decoding, ReplacesEachBrokenSequenceOnce) {
  const DecodeCase& c = GetParam();
  std::u32string decoded;
  // The return value reports validity, while the output is filled in either way.
  EXPECT_EQ(decodeUtf8(c.bytes, decoded), c.valid);
  EXPECT_EQ(decoded, c.expected);
  // Whatever came in, what goes out is valid and reads back the same.
  std::u32string again;
  EXPECT_TRUE(decodeUtf8(encodeUtf8(decoded), again));
  EXPECT_EQ(again, decoded);
}

// The last argument names each instance after its case, so a failure is reported under that case's
// name.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Decoding,
    ::testing::Values(
        DecodeCase{"AllLengths", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x91\x8D", U"a\u00E9\u4E2D\U0001F44D", true},
        DecodeCase{"TruncatedAtTheEnd", "ab\xF0\x9F\x91", U"ab\uFFFD", false},
        DecodeCase{"TruncatedInTheMiddle", "\xE4\xB8x", U"\uFFFDx", false},
        DecodeCase{"Overlong", "\xC0\x80\xE0\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", false},
        DecodeCase{"Surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", false},
        DecodeCase{"AboveTheLastCodePoint", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", false},
        DecodeCase{"LoneContinuationBytes", "\x80\xBFz", U"\uFFFD\uFFFDz", false},
        DecodeCase{"NulIsText", std::string("a\0b", 3), std::u32string(U"a\0b", 3), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PolishTokens, WordsMarksAndBlanks) {
  std::stop_source stop;
  // The token is never stopped and there is no progress callback, so check() cannot throw in this
  // test.
  PolishStopCheck check(stop.get_token(), nullptr);
  // Shows the white space rules together. The leading and trailing blanks vanish, the space
  // between 们 and 去 goes, and three line breaks become two. The typographic apostrophe splits the
  // first word into three tokens.
  const auto tokens = tokenizePolishText(U"  Don\u2019t stop... 我们 去 ,ok\n\n\nyes  ", check);
  std::vector<std::u32string> texts;
  for (const auto& t : tokens) texts.push_back(t.text);
  const std::vector<std::u32string> expected = {U"Don", U"\u2019", U"t", U" ", U"stop", U"...", U" ", U"我", U"们",
                                                U"去", U" ", U",", U"ok", U"\n\n", U"yes"};
  // No space survives between two Han characters; the one before Latin text does.
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(tokens[1].key, U"'");  // both apostrophes match alike
  // The key is case-folded, so two spellings that differ only in letter case give equal keys.
  EXPECT_EQ(polishMatchKey(U"Stra\u00DFE"), polishMatchKey(U"STRA\u00DFe"));
}

}  // namespace
}  // namespace murmurel
