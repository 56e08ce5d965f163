/*
 * Checks that CJK classification depends only on the first scalar being inside the listed blocks.
 * Checks the spacing rule for every left-context kind against edge cases such as white space, CJK
 * punctuation and multi-scalar clusters. Checks that the log label names only a class.
 */
#include "session/insertion_context.h"

#include <string>

#include <gtest/gtest.h>

namespace murmurel {
namespace {

TEST(InsertionContext, CjkIsDecidedByTheFirstScalarOfTheListedBlocks) {
  struct Case {
    const char* character;
    bool cjk;
  };
  // Each block is tested at both inclusive ends, and values just past an end are expected to be
  // false. Near-CJK characters are expected to be false too: ideographic punctuation and space,
  // full-width Latin, and Hangul Jamo. The empty string is expected to be non-CJK.
  const Case cases[] = {
      {"\u4E00", true},       {"\u9FFF", true},        {"\u3400", true},  {"\u4DBF", true},
      {"\U00020000", true},   {"\U0002A6DF", true},    {"\u3041", true},  {"\u30FF", true},
      {"\uAC00", true},       {"\uD7AF", true},        {"\u3105", true},  {"\u312F", true},
      {"\u4DC0", false},      {"\U0002A6E0", false},   {"\u3002", false},  // ideographic full stop
      {"\u3000", false},      {"\uFF21", false},       {"\u3030", false},  {"\u1100", false},
      {"a", false},           {"\u00E9", false},       {"\U0001F600", false}, {"", false},
      // A base ideograph with a variation selector is still the ideograph.
      {"\u845B\U000E0100", true},
  };
  // Streaming the character names the failing case in the message.
  for (const Case& c : cases) EXPECT_EQ(InsertionContext::isCJK(c.character), c.cjk) << c.character;
}

TEST(InsertionContext, SpacingTable) {
  using L = LeftContext;
  struct Case {
    L left;
    const char* output;
    const char* spaced;
  };
  // Empty output stays empty whatever the left side is. The comma and ideographic full stop cases
  // show that punctuation gets no special handling. The emoji with a skin-tone modifier is one
  // cluster and counts as an ordinary character.
  const Case cases[] = {
      {L::characterBefore("a"), "", ""},
      {L::startOfField(), "", ""},
      {L::unknown(), "", ""},
      {L::startOfField(), "hello", "hello"},
      {L::unknown(), "hello", "hello "},
      {L::unknown(), "hello ", "hello "},
      {L::unknown(), "hello\n", "hello\n"},
      {L::unknown(), "\u4F60\u597D", "\u4F60\u597D"},
      {L::unknown(), "done\u3002", "done\u3002 "},  // CJK punctuation is not CJK
      {L::unknown(), "end\u3000", "end\u3000"},     // but the ideographic space is white space
      {L::characterBefore("a"), "hello", " hello"},
      {L::characterBefore("."), "hello", " hello"},
      {L::characterBefore("a"), ", then", " , then"},  // no rule for punctuation
      {L::characterBefore(" "), "hello", "hello"},
      {L::characterBefore("\t"), "hello", "hello"},
      {L::characterBefore("\n"), "hello", "hello"},
      {L::characterBefore("\u00A0"), "hello", "hello"},
      {L::characterBefore("\u3000"), "hello", "hello"},
      {L::characterBefore("\u4E2D"), "hello", "hello"},
      {L::characterBefore("a"), "\u4E2D\u6587", "\u4E2D\u6587"},
      {L::characterBefore("a"), "\u3072\u3089", "\u3072\u3089"},
      {L::characterBefore("a"), "\uD55C\uAD6D", "\uD55C\uAD6D"},
      {L::characterBefore("\u3002"), "Hello", " Hello"},
      {L::characterBefore("\U0001F44D\U0001F3FD"), "great", " great"},
  };
  for (const Case& c : cases) {
    // The failure message uses the log label, so it shows the case's class without printing the
    // raw left character.
    EXPECT_EQ(InsertionContext::spacedText(c.left, c.output), c.spaced)
        << InsertionContext::describeForLog(c.left) << " / \"" << c.output << '"';
  }
}

// Each kind and each character class maps to its fixed label.
TEST(InsertionContext, LogFormNamesOnlyTheClassOfTheCharacter) {
  EXPECT_EQ(InsertionContext::describeForLog(LeftContext::startOfField()), "startOfField");
  EXPECT_EQ(InsertionContext::describeForLog(LeftContext::unknown()), "unknown");
  EXPECT_EQ(InsertionContext::describeForLog(LeftContext::characterBefore("\t")), "character(whitespace)");
  EXPECT_EQ(InsertionContext::describeForLog(LeftContext::characterBefore("\u6F22")), "character(cjk)");
  EXPECT_EQ(InsertionContext::describeForLog(LeftContext::characterBefore("x")), "character(other)");
}

}  // namespace
}  // namespace murmurel
