#include "session/correction_diff.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace murmurel {
namespace {

using CorrectionDiff::classifyCorrection;
using CorrectionDiff::diffText;
using CorrectionDiff::kCommonWords;
using CorrectionDiff::levenshteinDistance;
using CorrectionDiff::levenshteinDistanceWithin;
using CorrectionDiff::makeCorrection;
using CorrectionDiff::tokenize;

const SystemTime kCorrectedAt = SystemTime{} + std::chrono::hours(24 * 365 * 56);

TEST(CorrectionDiff, TokensSplitAtWhiteSpaceAndKeepEachPunctuationOrSymbolAlone) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"we fly to paris", {"we", "fly", "to", "paris"}},
      {"  leading\tand\ntrailing  ", {"leading", "and", "trailing"}},
      {"we met, there today.", {"we", "met", ",", "there", "today", "."}},
      {"don't", {"don", "'", "t"}},
      {"a+b=c $5 100%", {"a", "+", "b", "=", "c", "$", "5", "100", "%"}},
      {"\u00BFQu\u00E9?", {"\u00BF", "Qu\u00E9", "?"}},
      {"\u4F60\u597D\u3002\u518D\u89C1", {"\u4F60\u597D", "\u3002", "\u518D\u89C1"}},
      {"nice\U0001F44Dday", {"nice", "\U0001F44D", "day"}},  // an emoji is a symbol
      {"one\u00A0two\u3000three\u2028four", {"one", "two", "three", "four"}},
      {"cafe\u0301 ok", {"cafe\u0301", "ok"}},  // the accent stays with its letter
      {"...", {".", ".", "."}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << '"' << c.text << '"';
}

TEST(CorrectionDiff, EditDistanceCountsUserPerceivedCharacters) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t distance;
  };
  const Case cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"abcd", "", 4},
      {"colour", "color", 1},
      {"kitten", "sitting", 3},
      {"paris", "Paris", 1},  // case-sensitive
      {"gonna", "going to", 5},
      {"alot", "a lot", 1},
      {"\U0001F44D\U0001F3FD", "\U0001F44D", 1},              // one emoji with its skin tone is one character
      {"caf\u00E9", "cafe\u0301", 0},                         // normal forms are equal
      {"\U0001F1EB\U0001F1F7", "\U0001F1E9\U0001F1EA", 1},    // flags
      {"\u5317\u4EAC", "\u5357\u4EAC", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(levenshteinDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    EXPECT_EQ(levenshteinDistance(c.b, c.a), c.distance) << c.b << " / " << c.a;
    for (std::size_t limit = 0; limit <= 6; ++limit) {
      EXPECT_EQ(levenshteinDistanceWithin(c.a, c.b, limit), std::min(c.distance, limit + 1))
          << c.a << " / " << c.b << " within " << limit;
    }
  }
}

// The banded distance against the full table, on random words over a small alphabet
// (many near misses) and of mixed lengths, for every limit up to the learner's.
TEST(CorrectionDiff, TheBoundedDistanceAgreesWithTheFullOneUpToItsLimit) {
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> length(0, 24);
  std::uniform_int_distribution<int> letter(0, 3);
  auto word = [&] {
    std::string text(static_cast<std::size_t>(length(random)), 'a');
    for (char& c : text) c = static_cast<char>('a' + letter(random));
    return text;
  };
  for (int round = 0; round < 300; ++round) {
    const std::string a = word();
    const std::string b = round % 2 == 0 ? word() : a.substr(0, a.size() / 2) + "b" + a.substr(a.size() / 2);
    const std::size_t full = levenshteinDistance(a, b);
    for (std::size_t limit = 0; limit <= CorrectionDiff::kMaxEditDistance; ++limit) {
      ASSERT_EQ(levenshteinDistanceWithin(a, b, limit), std::min(full, limit + 1)) << a << " / " << b << " within "
                                                                                   << limit;
    }
  }
}

TEST(CorrectionDiff, ClassificationRulesApplyInOrder) {
  struct Case {
    const char* incorrect;
    const char* correct;
    CorrectionType type;
  };
  const Case cases[] = {
      {"paris", "Paris", CorrectionType::properNoun},
      {"ok", "OK", CorrectionType::properNoun},
      {"jon", "John", CorrectionType::properNoun},           // rule 1 before the distance
      {"the", "The", CorrectionType::style},                 // common word: only case changed
      {"their", "There", CorrectionType::vocabulary},        // common word, distance 2
      {"i", "I", CorrectionType::style},
      {"colour", "color", CorrectionType::vocabulary},
      {"alot", "a lot", CorrectionType::vocabulary},
      {"gonna", "going to", CorrectionType::style},          // distance 5
      {"teh", "tha", CorrectionType::vocabulary},
      {"abcd", "wxyz", CorrectionType::style},               // distance 4 is not below 4
      {"STOP", "stop", CorrectionType::style},
      {"\u00E9cole", "\u00C9cole", CorrectionType::properNoun},  // Unicode upper case
      {"tokyo", "\u6771\u4EAC", CorrectionType::style},       // ideographs have no case
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyCorrection(c.incorrect, c.correct), c.type) << c.incorrect << " -> " << c.correct;
  }
}

TEST(CorrectionDiff, TheFortyTwoCommonWordsAreLowerCaseAndDistinct) {
  for (std::size_t n = 0; n < kCommonWords.size(); ++n) {
    // Capitalising any of them alone is a style change, never a proper noun.
    std::string capitalised(kCommonWords[n]);
    capitalised[0] = static_cast<char>(capitalised[0] - 'a' + 'A');
    EXPECT_EQ(classifyCorrection(kCommonWords[n], capitalised), CorrectionType::style) << kCommonWords[n];
    for (std::size_t m = n + 1; m < kCommonWords.size(); ++m) EXPECT_NE(kCommonWords[n], kCommonWords[m]);
  }
}

TEST(CorrectionDiff, CandidatesAreKeptOnlyWhenWorthLearning) {
  struct Case {
    const char* incorrect;
    const char* correct;
    bool kept;
  };
  const Case cases[] = {
      {"", "word", false},
      {"word", "", false},
      {"same", "same", false},
      {"caf\u00E9", "cafe\u0301", false},          // equal in another normal form
      {"a", "abcdefghijk", true},                  // distance 10
      {"a", "abcdefghijkl", false},                // distance 11
      {"abcdefghijkl", "ABCDEFGHIJKL", false},     // distance 12 at equal length
      {"there", ", there", false},                 // only punctuation put in front
      {"there.", "there", false},
      {"well", "well !", false},
      {"alot", "a lot", true},                     // a space inside the word is a real change
      {"e-mail", "email", true},
      {"paris", "Paris", true},
  };
  for (const Case& c : cases) {
    const auto correction = makeCorrection(c.incorrect, c.correct, kCorrectedAt);
    EXPECT_EQ(correction.has_value(), c.kept) << c.incorrect << " -> " << c.correct;
    if (correction) {
      EXPECT_EQ(correction->incorrectForm, c.incorrect);
      EXPECT_EQ(correction->correctForm, c.correct);
      EXPECT_EQ(correction->occurrences, 1);
      EXPECT_EQ(correction->confidence, 0.5);
      EXPECT_EQ(correction->firstSeenAt, kCorrectedAt);
      EXPECT_EQ(correction->lastSeenAt, kCorrectedAt);
    }
  }
}

struct Found {
  std::string incorrect;
  std::string correct;
  CorrectionType type;
  bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Found& found) {
  return out << found.incorrect << " -> " << found.correct << " (" << toString(found.type) << ')';
}

std::vector<Found> found(std::string_view original, std::string_view current) {
  std::vector<Found> result;
  for (const LearnedCorrection& c : diffText(original, current, kCorrectedAt)) {
    result.push_back({c.incorrectForm, c.correctForm, c.type});
  }
  return result;
}

// A token of a paste without spaces (a link, a hash, a wall of characters) once cost
// the square of its length: 5,000 characters took a second. Forms beyond the bound are
// skipped before they are read through; up to it, a one-character fix is learned.
TEST(CorrectionDiff, FormsBeyondTheBoundAreSkipped) {
  const std::size_t bound = CorrectionDiff::kMaxFormBytes;
  struct Case {
    std::size_t length;
    bool kept;
  };
  for (const Case& c : {Case{bound, true}, Case{bound + 1, false}, Case{100'000, false}}) {
    const std::string pasted(c.length, 'x');
    std::string edited = pasted;
    edited[c.length / 2] = 'y';
    EXPECT_EQ(makeCorrection(pasted, edited, kCorrectedAt).has_value(), c.kept) << c.length;
    EXPECT_EQ(makeCorrection("x", edited, kCorrectedAt), std::nullopt) << c.length;
  }

  // In a text the long token is passed over and the words around it still teach.
  const std::string token(100'000, 'q');
  std::string changedToken = token;
  changedToken[50'000] = 'r';
  EXPECT_EQ(found("see the colour here and " + token, "see the color here and " + changedToken),
            (std::vector<Found>{{"colour", "color", CorrectionType::vocabulary}}));
}

TEST(CorrectionDiff, DiffPairsTheChangedWords) {
  using T = CorrectionType;
  struct Case {
    const char* original;
    const char* current;
    std::vector<Found> corrections;
  };
  const Case cases[] = {
      {"we fly to paris tomorrow", "we fly to Paris tomorrow", {{"paris", "Paris", T::properNoun}}},
      {"the plan works", "The plan works", {{"the", "The", T::style}}},
      {"they like the colour blue", "they like the color blue", {{"colour", "color", T::vocabulary}}},
      {"they are gonna win", "they are going to win", {{"gonna", "going to", T::style}}},
      {"this is alot better", "this is a lot better", {{"alot", "a lot", T::vocabulary}}},
      {"that is ok now", "that is OK now", {{"ok", "OK", T::properNoun}}},
      // No token at the end to realign on: "alot" meets "a", and "lot" is left over.
      {"I like it alot", "I like it a lot", {{"alot", "a", T::vocabulary}}},
      // Only a comma put in front of a word: nothing to learn.
      {"we met there today", "we met, there today", {}},
      // Two separate changes, in order.
      {"meet jon in berlin on friday", "meet John in Berlin on friday",
       {{"jon", "John", T::properNoun}, {"berlin", "Berlin", T::properNoun}}},
      // A text after the paste (the slack of the region) does not disturb the pairs.
      {"send it to anna", "send it to Anna and more text typed later", {{"anna", "Anna", T::properNoun}}},
      // Equal in another normal form: no change at all.
      {"caf\u00E9 time", "cafe\u0301 time", {}},
      // Too far apart to be a correction.
      {"call the supercalifragilistic thing now please", "call the x thing now please", {}},
      {"", "anything", {}},
      {"unchanged text", "unchanged text", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.original, c.current), c.corrections) << c.original;
}

TEST(CorrectionDiff, AReplacedTextIsNotACorrection) {
  // 20 characters pasted: 9 left is below half, 10 is not.
  EXPECT_TRUE(found("abcdefghij klmnopqrs", "abcdefghi").empty());
  EXPECT_EQ(found("abcdefghij klmnopqrs", "abcdefghiX"),
            (std::vector<Found>{{"abcdefghij", "abcdefghiX", CorrectionType::vocabulary}}));
  // Characters, not bytes: of six ideographs, two left is below half, four is not.
  EXPECT_TRUE(found("\u4E1C\u4EAC\u5927\u962A\u4E0A\u6D77", "\u6771\u4EAC").empty());
  EXPECT_EQ(found("\u4E1C\u4EAC\u5927\u962A\u4E0A\u6D77", "\u6771\u4EAC\u5927\u962A").size(), 1u);
}

TEST(CorrectionDiff, LookAheadTakesTheFewestPastedThenTheFewestCurrentTokens) {
  // One pasted token against two current ones: "c" realigns at (1, 2).
  EXPECT_EQ(found("a xx c d", "a yy zz c d"), (std::vector<Found>{{"xx", "yy zz", CorrectionType::style}}));
  // No realignment within three pasted tokens: the tokens pair one by one, and what is
  // left of the pasted side is ignored.
  EXPECT_EQ(found("aa b1 b2 b3 b4 zz", "aa c1 zz"), (std::vector<Found>{{"b1", "c1", CorrectionType::vocabulary},
                                                                       {"b2", "zz", CorrectionType::vocabulary}}));
}

}  // namespace
}  // namespace murmurel
