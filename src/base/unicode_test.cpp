#include "base/unicode.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace murmurel {
namespace {

TEST(Utf8, ValidatesWellFormedSequencesOnly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},
      {"\xe6\x97\xa5\xe6\x9c\xac", true},        // 日本
      {"\xf0\x9f\x8e\xa4", true},                // U+1F3A4
      {"\xf4\x8f\xbf\xbf", true},                // U+10FFFF
      {"\xef\xbf\xbf", true},                    // U+FFFF
      {std::string_view("a\0b", 3), true},       // NUL is a character
      {"\x80", false},                           // stray continuation
      {"\xc3", false},                           // truncated
      {"\xe6\x97", false},                       // truncated
      {"\xc0\xaf", false},                       // overlong '/'
      {"\xc1\xbf", false},                       // overlong
      {"\xe0\x80\xaf", false},                   // overlong
      {"\xf0\x80\x80\xaf", false},               // overlong
      {"\xed\xa0\x80", false},                   // surrogate U+D800
      {"\xed\xbf\xbf", false},                   // surrogate U+DFFF
      {"\xf4\x90\x80\x80", false},               // U+110000
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"ok\xc3(", false},                        // lead byte followed by ASCII
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(isValidUtf8(text), valid) << ::testing::PrintToString(text);
}

// Valid text is kept byte for byte; each ill-formed piece becomes one U+FFFD, and the
// result is always valid.
TEST(Utf8, RepairReplacesOnlyWhatIsBroken) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
      {"caf\xc3", "caf\xef\xbf\xbd"},                          // truncated at the end
      {"\xff" "a", "\xef\xbf\xbd" "a"},                          // never a lead byte
      {"\xe6\x97(", "\xef\xbf\xbd("},                              // one truncated piece, one mark
      {"crash-\xe9t\xe9.ips", "crash-\xef\xbf\xbdt\xef\xbf\xbd.ips"},  // Latin-1 in a file name
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},         // a surrogate is three bad bytes
  };
  for (const auto& [text, repaired] : cases) {
    const std::string out = repairUtf8(text);
    EXPECT_EQ(out, repaired) << ::testing::PrintToString(text);
    EXPECT_TRUE(isValidUtf8(out));
  }
}

// Only the first character counts; a malformed start gives a negative value, never a
// code point that is not there.
TEST(Utf8, FirstScalarDecodesTheLeadingCharacterOnly) {
  const std::pair<std::string_view, std::int32_t> cases[] = {
      {"a", 0x61},
      {"\xc3\xa9t\xc3\xa9", 0xE9},     // été
      {"\xe6\x97\xa5", 0x65E5},          // 日
      {"\xf0\x9f\x8e\xa4!", 0x1F3A4},   // U+1F3A4, then more
      {std::string_view("\0x", 2), 0},  // NUL is a character
  };
  for (const auto& [text, scalar] : cases) EXPECT_EQ(firstScalar(text), scalar) << ::testing::PrintToString(text);
  for (std::string_view malformed : {"", "\x80", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xff"}) {
    EXPECT_LT(firstScalar(malformed), 0) << ::testing::PrintToString(malformed);
  }
}

TEST(Graphemes, CountsUserPerceivedCharacters) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"", 0},
      {"hello", 5},
      {"a\r\nb", 3},                                   // CR LF is one character
      {"\n\r", 2},                                     // LF CR is two
      {"e\xcc\x81", 1},                                // e + combining acute
      {"e\xcc\x81\xcc\xa3x", 2},                       // two combining marks stay on their base
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 3},     // 日本語
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 1},         // thumbs up + skin tone
      // man ZWJ woman ZWJ girl ZWJ boy
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7\xe2\x80\x8d\xf0\x9f\x91\xa6", 1},
      {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", 1},                                  // DE flag
      {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa\xf0\x9f\x87\xab\xf0\x9f\x87\xb7", 2},  // DE FR
      {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa\xf0\x9f\x87\xab", 2},                  // a lone third indicator
      {"\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8", 1},     // Hangul jamo L V T
      {"a\xe2\x9d\xa4\xef\xb8\x8f" "b", 3},            // heart + variation selector
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(graphemeCount(text), count) << ::testing::PrintToString(text);
}

TEST(Graphemes, CountsEveryInvalidByteAsOneCharacter) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"\xff", 1},
      {"a\xff" "b", 3},
      {"\xe6\x97", 2},                          // truncated sequence: two bad bytes
      {"\xc0\xaf\xc0\xaf", 4},
      {"\xed\xa0\x80", 3},                      // surrogate
      {"\xe6\x97\xa5\xff\xe6\x97\xa5", 3},      // 日 bad 日
      {"e\xff\xcc\x81", 3},                     // a bad byte separates the mark from its base
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(graphemeCount(text), count) << ::testing::PrintToString(text);
}

TEST(Graphemes, CountsFromManyThreadsAtOnce) {
  const std::string text = "e\xcc\x81\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa\xe6\x97\xa5";  // 3 characters
  std::vector<std::thread> threads;
  std::vector<std::size_t> wrong(6, 0);
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) wrong[t] += graphemeCount(text) != 3;
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t misses : wrong) EXPECT_EQ(misses, 0u);
}

TEST(Trim, TakesSpaceSeparatorsAndTabButLineBreaksOnlyWhenAsked) {
  struct Case {
    std::string_view text;
    std::string_view whitespace;
    std::string_view withNewlines;
  };
  const Case cases[] = {
      {"", "", ""},
      {"  word\t", "word", "word"},
      {"\xc2\xa0word\xe3\x80\x80", "word", "word"},        // no-break space, ideographic space
      {"\xe2\x80\x82word\xe2\x80\xaf", "word", "word"},    // en space, narrow no-break space
      {"\nword \n", "\nword \n", "word"},
      {"\r\n\xc2\x85word\xe2\x80\xa8\xe2\x80\xa9", "\r\n\xc2\x85word\xe2\x80\xa8\xe2\x80\xa9", "word"},
      {" two words ", "two words", "two words"},
      {" line\nbreak ", "line\nbreak", "line\nbreak"},
      {"\xe2\x80\x8bword", "\xe2\x80\x8bword", "\xe2\x80\x8bword"},  // zero width space is Cf, kept
      {" \t ", "", ""},
      {" \xff ", "\xff", "\xff"},                            // a bad byte stops the trim
      {"\xc2 ", "\xc2", "\xc2"},                             // truncated lead byte before a space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimWhitespace(c.text), c.whitespace) << ::testing::PrintToString(c.text);
    EXPECT_EQ(trimWhitespaceAndNewlines(c.text), c.withNewlines) << ::testing::PrintToString(c.text);
  }
}

TEST(CanonicalEquivalence, EqualsTextThatDiffersOnlyInNormalForm) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equivalent;
  };
  const Case cases[] = {
      {"caf\xc3\xa9", "cafe\xcc\x81", true},                  // precomposed vs combining é
      {"\xe1\xba\xa1\xcc\x82", "\xe1\xba\xad", true},         // ạ + ◌̂ vs ậ
      {"\xe2\x84\xab", "\xc3\x85", true},                      // Angstrom sign vs Å (singleton)
      {"q\xcc\x87\xcc\xa3", "q\xcc\xa3\xcc\x87", true},        // combining marks in either order
      {"Caf\xc3\xa9", "caf\xc3\xa9", false},                   // case still matters
      {"\xef\xac\x81", "fi", false},                           // a compatibility ligature is not canonical
      {"abc", "abd", false},
      {"", "", true},
      {"e\xff", "e\xff", true},                                // invalid bytes: byte comparison
      {"\xc3\xa9\xff", "e\xcc\x81\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicallyEquivalent(c.a, c.b), c.equivalent)
        << ::testing::PrintToString(c.a) << " vs " << ::testing::PrintToString(c.b);
  }
  EXPECT_EQ(nfcNormalized("cafe\xcc\x81"), "caf\xc3\xa9");
  EXPECT_EQ(nfcNormalized("plain"), "plain");
}

}  // namespace
}  // namespace murmurel
