#include "base/grapheme_clusters.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace murmurel {
namespace {

// Callers cut text at these boundaries and splice the pieces back, so a split inside a
// character would corrupt what the user sees, and pieces that do not join back to the
// text would lose bytes.
TEST(GraphemeClusters, SplitsWhereUsersSeeCharactersAndJoinsBackByteForByte) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> characters;
  };
  const Case cases[] = {
      {"", {}},
      {"ab", {"a", "b"}},
      {"e\xcc\x81x", {"e\xcc\x81", "x"}},                         // e + combining acute
      {"\r\n\n", {"\r\n", "\n"}},                                 // CR LF is one character
      {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa!", {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", "!"}},  // flag DE
      {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb",                                 // woman technologist (ZWJ)
       {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"}},
      {"\xe6\x97\xa5\xe6\x9c\xac", {"\xe6\x97\xa5", "\xe6\x9c\xac"}},  // 日本
  };
  for (const Case& c : cases) {
    const std::vector<std::string_view> characters = graphemeClusters(c.text);
    EXPECT_EQ(characters, c.characters) << ::testing::PrintToString(c.text);
    std::string joined;
    for (std::string_view character : characters) joined += character;
    EXPECT_EQ(joined, c.text);
  }
}

TEST(GraphemeClusters, IllFormedBytesNeverJoinAWellFormedCharacter) {
  for (std::string_view text : {std::string_view("a\xff\xcc\x81"), std::string_view("\xc3(b"),
                                std::string_view("x\xe6\x97")}) {
    const std::vector<std::string_view> characters = graphemeClusters(text);
    std::string joined;
    for (std::string_view character : characters) {
      joined += character;
      // A well-formed letter never shares a character with a stray byte.
      if (character.find('a') != std::string_view::npos || character.find('b') != std::string_view::npos ||
          character.find('x') != std::string_view::npos || character.find('(') != std::string_view::npos) {
        EXPECT_EQ(character.size(), 1u) << ::testing::PrintToString(text);
      }
    }
    EXPECT_EQ(joined, text);
  }
}

TEST(GraphemeClusters, WhitespaceIsJudgedByTheFirstScalar) {
  const std::pair<std::string_view, bool> cases[] = {
      {" ", true},          {"\t", true},  {"\n", true},  {"\r\n", true},
      {"\xc2\xa0", true},   // no-break space
      {"\xe3\x80\x80", true},  // ideographic space
      {"\xe2\x80\xa8", true},  // line separator
      {"a", false},         {"", false},   {"\xff", false},
      {"\xe2\x80\x8b", false},  // zero-width space is not White_Space
  };
  for (const auto& [character, whitespace] : cases) {
    EXPECT_EQ(isWhitespaceCharacter(character), whitespace) << ::testing::PrintToString(character);
  }
}

}  // namespace
}  // namespace murmurel
