// The pure building blocks of the polish step: estimates, budget, deadline, buckets,
// error classes and the Chinese variant.

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/cancellation.h"
#include "base/file_system.h"
#include "base/user_defaults.h"
#include "dictation/chinese_variant.h"
#include "dictation/dictation_service.h"
#include "native_runtime/protocol/native_runtime_error.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

// Appends unit count times, so a count of zero or less gives an empty string; the case tables use
// it to write long inputs compactly.
std::string repeated(std::string_view unit, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += unit;
  return text;
}

// The estimate walks grapheme clusters, not scalars: a cluster whose first scalar is a CJK
// ideograph costs 0.7, any other cluster 0.25, the sum is rounded up and floored at 1. For
// example, ten ideographs and four letters give 10 × 0.7 + 4 × 0.25 = 8. The non-empty variant
// trims whitespace first and answers 0 for nothing left.
TEST(PolishEstimates, TokensCountCJKByTheFirstScalarOfEachCharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t tokens;
    std::int64_t nonEmpty;
  };
  // Empty and blank text still estimate at 1 because of the floor, while the non-empty estimate
  // gives 0. Five kana give 5 × 0.25 = 1.25, rounded up to 2. The CR LF row has four clusters plus
  // two letters, 6 × 0.25 = 1.5 → 2, while the trimmed "ab" gives 0.5 → 1. The padded row has 14
  // clusters, 3.5 → 4, against 8 trimmed, 2.
  const Case cases[] = {
      {"empty", "", 1, 0},
      {"blank", " \n\t ", 1, 0},
      {"one letter", "a", 1, 1},
      {"ten ideographs and four letters", repeated("\u4E2D", 10) + "abcd", 8, 8},
      {"extension A and B ideographs", "\u3400\U00020000", 2, 2},
      {"kana are not ideographs", "\u3053\u3093\u306B\u3061\u306F", 2, 2},
      // By scalars the accents would count as other characters: 10 × 0.95 → 10.
      {"ideographs carrying combining marks", repeated("\u4F60\u0301", 10), 7, 7},
      // Seven scalars each, but one character: 8 × 0.25.
      {"ZWJ family emoji", repeated("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", 8), 2, 2},
      {"decomposed accents", repeated("e\u0301", 8), 2, 2},
      {"CR LF is one character", "\r\n\r\n\r\n\r\nab", 2, 1},
      {"surrounding space is trimmed for the non-empty estimate", "   " + repeated("w", 8) + "   ", 4, 2},
      {"invalid UTF-8", "\xFF\xFE\xC3", 1, 1},
  };
  // Both estimates are checked for every row, and the row name tags any failure.
  for (const Case& c : cases) {
    EXPECT_EQ(DictationService::estimatedTokenCount(c.text), c.tokens) << c.name;
    EXPECT_EQ(DictationService::estimatedNonEmptyTokenCount(c.text), c.nonEmpty) << c.name;
  }
}

// Text, custom words, shortcut pairs and correction pairs are each estimated and rounded up on
// their own, then added to the fixed 1500. The sum can therefore exceed one estimate of all the
// text joined. "hello world" has 11 characters, 2.75 → 3.
TEST(PolishEstimates, ThePromptAddsTheFixedInstructionsAndEachVocabularyPart) {
  EXPECT_EQ(DictationService::estimatedPolishPromptTokenCount("hello world", {}, {}, {}), 3 + 1500);
  EXPECT_EQ(DictationService::estimatedPolishPromptTokenCount("", {}, {}, {}), 1500);
  // "Quimby Zed" 10 characters → 3; "brb be right back" 17 → 5; "teh the" 7 → 2.
  EXPECT_EQ(DictationService::estimatedPolishPromptTokenCount("hello world", {"Quimby", "Zed"},
                                                              {NativeShortcut{"brb", "be right back"}},
                                                              {DictationLearnedCorrection{"teh", "the"}}),
            3 + 1500 + 3 + 5 + 2);
}

// The budget comes from MURMUREL_LITERT_MAX_TOKENS only if the whole value is a positive decimal,
// optionally with a leading plus. Zero, a minus sign, a leading space, a trailing letter or a
// value past the int64 range all fall back to 5120.
TEST(PolishEstimates, TheBudgetIsThePositiveMaxTokensOfTheServingEngine) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::int64_t budget;
  };
  const Case cases[] = {
      {{}, 5120},
      {{{"MURMUREL_LITERT_MAX_TOKENS", "8000"}}, 8000},
      {{{"MURMUREL_LITERT_MAX_TOKENS", "+700"}}, 700},
      {{{"MURMUREL_LITERT_MAX_TOKENS", "0"}}, 5120},
      {{{"MURMUREL_LITERT_MAX_TOKENS", "-5"}}, 5120},
      {{{"MURMUREL_LITERT_MAX_TOKENS", "abc"}}, 5120},
      {{{"MURMUREL_LITERT_MAX_TOKENS", " 12"}}, 5120},
      {{{"MURMUREL_LITERT_MAX_TOKENS", "12k"}}, 5120},
      {{{"MURMUREL_LITERT_MAX_TOKENS", "99999999999999999999999"}}, 5120},
      // The rule-based engine serves polish whatever runtime the environment names, so
      // naming another does not shrink the budget below every prompt.
      {{{"MURMUREL_POLISH_RUNTIME", "mlx"}}, 5120},
      {{{"MURMUREL_POLISH_RUNTIME", "mlx"}, {"MURMUREL_LITERT_MAX_TOKENS", "3000"}}, 3000},
  };
  for (const Case& c : cases) {
    // A missing name becomes nullopt, which is what resolvedPolishMaxTokens reads as unset.
    const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      const auto found = c.environment.find(std::string(name));
      return found == c.environment.end() ? std::nullopt : std::optional(found->second);
    };
    // The message shows the value under the last key in map order. In the two-key row that is the
    // runtime name "mlx", not the token count.
    EXPECT_EQ(DictationService::resolvedPolishMaxTokens(lookup), c.budget)
        << (c.environment.empty() ? "unset" : c.environment.rbegin()->second);
  }
}

// The deadline is the largest of: seconds × 38.34 + 2299 (when a duration is given), tokens ×
// 22.25, and 3000. It is capped at 35000 and then rounded up to a multiple of 500. For example, 30
// s gives 1150.2 + 2299 = 3449.2 → 3500, and 18.3 s gives 3000.622, just over the floor, → 3500.
TEST(PolishEstimates, TheSoftDeadlineIsAMultipleOf500From3000To35000) {
  // The NaN row relies on fmax dropping the NaN, so the speech term becomes 0 × 38.34 + 2299 and
  // the floor of 3000 wins.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<double> seconds;
    std::int64_t tokens;
    std::int64_t deadline;
  };
  const Case cases[] = {
      {std::nullopt, 0, 3000},
      {10.0, 100, 3000},         // 2682.4
      {30.0, 0, 3500},           // 3449.2
      {std::nullopt, 1000, 22500},  // 22250
      {std::nullopt, 2000, 35000},  // capped
      {600.0, 0, 25500},         // the longest recording: 25303
      {17.9, 0, 3000},           // 2985.3
      {18.0, 0, 3000},           // 2989.1
      {18.3, 0, 3500},           // 3000.6
      {kNaN, 0, 3000},
      {-5.0, 0, 3000},
      {std::nullopt, -10, 3000},
      {1e300, 0, 35000},
      {std::numeric_limits<double>::infinity(), 0, 35000},
      {std::nullopt, std::numeric_limits<std::int64_t>::max(), 35000},
  };
  // Infinity, 1e300 and the int64 maximum all hit the 35000 cap before the conversion to an
  // integer, so none of them overflows.
  for (const Case& c : cases) {
    EXPECT_EQ(DictationService::dynamicPolishDeadlineMs(c.seconds, c.tokens), c.deadline)
        << (c.seconds ? std::to_string(*c.seconds) : "none") << " s, " << c.tokens << " tokens";
  }
}

// Count buckets treat a negative count as "0". Elapsed buckets have inclusive upper bounds, so 250
// is still "0-250ms" and only a negative value is "unknown".
TEST(PolishEstimates, Buckets) {
  const std::pair<std::int64_t, const char*> counts[] = {{-1, "0"},        {0, "0"},         {1, "1-64"},
                                                         {64, "1-64"},     {65, "65-160"},   {161, "161-320"},
                                                         {321, "321-640"}, {640, "321-640"}, {641, "641+"}};
  for (const auto& [count, bucket] : counts) EXPECT_EQ(DictationService::countBucket(count), bucket) << count;
  const std::pair<std::int64_t, const char*> elapsed[] = {
      {-1, "unknown"},         {0, "0-250ms"},          {250, "0-250ms"},        {251, "251-500ms"},
      {500, "251-500ms"},      {501, "501-1000ms"},     {1000, "501-1000ms"},    {1001, "1001-2000ms"},
      {2000, "1001-2000ms"},   {2001, "2001-5000ms"},   {5000, "2001-5000ms"},   {5001, "5001ms+"}};
  for (const auto& [ms, bucket] : elapsed) EXPECT_EQ(DictationService::elapsedBucket(ms), bucket) << ms;
  // punctuationCount forwards to polishPunctuationCount. This line pins its answer for mixed
  // ASCII, ideographic and combining-mark input.
  EXPECT_EQ(DictationService::punctuationCount("Well, yes! Done\u3002 a.\u0301b"), 3);
}

// All three classifiers must agree on each error. A requestTimedOut code counts as a timeout
// whether it comes from a bare code or from a NativeFailure. A cancellation and an exception with
// no runtime code both fall to "llm error" and "generation".
TEST(PolishErrorRules, ClassifyEveryCode) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool timeout;
    const char* reason;
    const char* failureClass;
  };
  // Wraps a bare code in NativeRuntimeException, so each row supplies an exception_ptr as the
  // service receives it.
  auto code = [](NativeRuntimeError error) { return std::make_exception_ptr(NativeRuntimeException(error)); };
  using E = NativeRuntimeError;
  const Case cases[] = {
      {"requestTimedOut", code(E::requestTimedOut), true, "llm timeout", "timeout"},
      {"requestTimedOut carried by a failure",
       std::make_exception_ptr(NativeFailure(E::requestTimedOut, "late")), true, "llm timeout", "timeout"},
      {"workerUnavailable", code(E::workerUnavailable), false, "llm worker unavailable", "global_unavailable"},
      {"runtimeNotReady", code(E::runtimeNotReady), false, "llm worker unavailable", "global_unavailable"},
      {"shuttingDown", code(E::shuttingDown), false, "llm worker unavailable", "global_unavailable"},
      {"polishUnavailable", code(E::polishUnavailable), false, "llm unavailable", "global_unavailable"},
      {"polishRequestFailed", code(E::polishRequestFailed), false, "llm error", "generation"},
      {"invalidPayload", code(E::invalidPayload), false, "llm error", "request_failure"},
      {"invalidSamplePayload", code(E::invalidSamplePayload), false, "llm error", "request_failure"},
      {"uncleanShutdown", code(E::uncleanShutdown), false, "llm error", "request_failure"},
      {"whisperUnavailable", code(E::whisperUnavailable), false, "llm error", "request_failure"},
      {"cancellation", std::make_exception_ptr(CancellationError{}), false, "llm error", "generation"},
      {"no code", std::make_exception_ptr(std::runtime_error("broken")), false, "llm error", "generation"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DictationService::isPolishTimeout(c.error), c.timeout) << c.name;
    EXPECT_EQ(DictationService::polishFallbackReason(c.error), c.reason) << c.name;
    EXPECT_EQ(DictationService::polishFailureClass(c.error), c.failureClass) << c.name;
  }
}

// An explicit script beats the region: zh-Hans-HK is simplified and zh_Hant_CN is traditional.
// Without a script, zh_CN, zh_SG and bare zh are simplified, and every other locale, non-Chinese
// ones included, is traditional. Both '-' and '_' separators are accepted.
TEST(ChineseVariant, TheDefaultFollowsTheLocalesScript) {
  const std::pair<const char*, ChineseVariant> cases[] = {
      {"zh_CN", ChineseVariant::simplified},    {"zh-Hans-HK", ChineseVariant::simplified},
      {"zh_SG", ChineseVariant::simplified},    {"zh", ChineseVariant::simplified},
      {"zh_TW", ChineseVariant::traditional},   {"zh_Hant_CN", ChineseVariant::traditional},
      {"zh_HK", ChineseVariant::traditional},   {"en_US", ChineseVariant::traditional},
      {"ja_JP", ChineseVariant::traditional},   {"qaa", ChineseVariant::traditional},
  };
  for (const auto& [locale, variant] : cases) {
    EXPECT_EQ(ChineseVariantResolution::resolveDefault(locale), variant) << locale;
  }
}

// The defaults live in a file under a temporary folder, so each run starts with no stored variant.
TEST(ChineseVariant, AMissingOrUnknownStoredValueIsReplacedByTheLocalesDefault) {
  testing::TempDir folder;
  UserDefaults defaults(FileSystem::standard(), WallClock::instance(), folder.path() / "defaults.json");

  // With nothing stored, the locale's default is returned and also written back as "simplified".
  EXPECT_EQ(ChineseVariantResolution::resolvedFromUserDefaults(defaults, "zh_CN"), ChineseVariant::simplified);
  EXPECT_EQ(defaults.string("chineseVariant"), "simplified");

  // The capitalised value resolves under en_US to traditional, which is also that locale's
  // default, and the stored string is rewritten in lowercase.
  defaults.set("chineseVariant", "Traditional");
  EXPECT_EQ(ChineseVariantResolution::resolvedFromUserDefaults(defaults, "en_US"), ChineseVariant::traditional);
  EXPECT_EQ(defaults.string("chineseVariant"), "traditional");

  // A stored choice holds under any locale, and survives a reload of the file.
  defaults.set("chineseVariant", "simplified");
  UserDefaults reread(FileSystem::standard(), WallClock::instance(), folder.path() / "defaults.json");
  // zh_TW on its own would give traditional, so simplified here shows the stored value wins over
  // the locale.
  EXPECT_EQ(ChineseVariantResolution::resolvedFromUserDefaults(reread, "zh_TW"), ChineseVariant::simplified);
  EXPECT_EQ(reread.string("chineseVariant"), "simplified");
}

}  // namespace
}  // namespace murmurel
