/*
 * Drives applyPolishTextRules through a table of RuleCase values, with one parameterised suite per
 * rule. A few standalone tests cover control characters, cancellation, a null converter and very
 * large vocabularies. run() copies each case into a PolishTextInput and calls the engine with a
 * stop token that never stops and one shared converter. The table test compares both the polished
 * text and the fallback reason.
 */
#include "worker/engines/polish_text_rules.h"

#include <gtest/gtest.h>

#include <ostream>

#include "base/cancellation.h"
#include "worker/engines/polish_chinese_converter.h"

namespace murmurel {
namespace {

// One converter for the whole test binary, built on first use, so that it is not rebuilt for every
// case.
const PolishChineseConverter& converter() {
  static const PolishChineseConverter instance;
  return instance;
}

// Aggregate-initialised in field order, so each case only spells out the fields up to the last one
// it needs; the rest keep the defaults below.
struct RuleCase {
  const char* name;
  std::string text;
  std::string expected;
  // Any value other than "email" is plain dictation, so "default" simply stands for non-e-mail
  // mode.
  std::string mode = "default";
  std::optional<std::string> variant = std::nullopt;
  std::vector<std::string> customWords = {};
  std::vector<PolishStyleCorrection> styleCorrections = {};
  std::vector<PolishShortcut> shortcuts = {};
  // A string_view, so that the kPolishFallback constants can be written straight into a case.
  std::optional<std::string_view> fallbackReason = std::nullopt;
};

// Lets gtest print a failing parameter by its name instead of dumping its bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

PolishTextRulesResult run(const RuleCase& c) {
  PolishTextInput input;
  input.text = c.text;
  input.modeRawValue = c.mode;
  input.chineseVariantRawValue = c.variant;
  input.customWords = c.customWords;
  input.styleCorrections = c.styleCorrections;
  input.shortcuts = c.shortcuts;
  // A default-constructed stop_token has no stop state, so these runs can never be cancelled.
  return applyPolishTextRules(std::stop_token{}, input, &converter());
}

class PolishTextRulesTable : public ::testing::TestWithParam<RuleCase> {};

TEST_P(PolishTextRulesTable, PolishesAsExpected) {
  const RuleCase& c = GetParam();
  const PolishTextRulesResult result = run(c);
  EXPECT_EQ(result.text, c.expected);
  // A case without an expected reason requires the result to have no reason at all, so an
  // unexpected rejection also fails the test.
  if (c.fallbackReason) {
    EXPECT_EQ(result.fallbackReason, std::string(*c.fallbackReason));
  } else {
    EXPECT_EQ(result.fallbackReason, std::nullopt);
  }
}

// Used as the test-name suffix; the names must be unique within a suite and valid as gtest
// identifiers.
std::string caseName(const ::testing::TestParamInfo<RuleCase>& info) { return info.param.name; }

// The expansion contains a newline to show that expansions are inserted verbatim, line break
// included.
const PolishShortcut kAddress{"my address", "12 Baker Street\nLondon"};

// The filler "uh" goes together with the comma after it, while the comma after "think" stays. A
// filler that is also a custom word is kept.
INSTANTIATE_TEST_SUITE_P(Fillers, PolishTextRulesTable, ::testing::Values(
    RuleCase{"Hesitations", "um so I think uh we should go", "So I think we should go."},
    RuleCase{"FillerTakesItsComma", "Um, I think, uh, we should go. Hmm.", "I think, we should go."},
    RuleCase{"FillerBeforeFullStop", "and then we left uhm.", "And then we left."},
    RuleCase{"FillerThatIsACustomWordStays", "hmm is my cat", "Hmm is my cat.", "default", std::nullopt,
             {"Hmm"}},
    RuleCase{"ChineseFillers", "嗯，我觉得可以", "我觉得可以。"}), caseName);

// "we we we" collapses to one word, but "that that" and "had had" survive. Hyphenated words such
// as "so-so" and Chinese reduplication like 看看 are not treated as stutters.
INSTANTIATE_TEST_SUITE_P(Stutters, PolishTextRulesTable, ::testing::Values(
    RuleCase{"RepeatedWord", "the the cat sat on the mat", "The cat sat on the mat."},
    RuleCase{"RepeatsWithCommaAndBrokenOffStart", "I, I think th- that we we we should go",
             "I think that we should go."},
    RuleCase{"HyphenatedLetter", "I-I don't know", "I don't know."},
    RuleCase{"IntendedDoubles", "I know that that is true and he had had enough",
             "I know that that is true and he had had enough."},
    RuleCase{"HyphenatedWordsStay", "it was so-so and we re-read it, pre- and post-war",
             "It was so-so and we re-read it, pre- and post-war."},
    RuleCase{"ChineseReduplicationStays", "谢谢你，我们看看吧", "谢谢你，我们看看吧。"}), caseName);

// The commas and dots inside numbers such as "3,000" and "3.5" are left alone. A trailing comma
// turns into the final full stop, and Chinese text loses the spaces between characters.
INSTANTIATE_TEST_SUITE_P(Punctuation, PolishTextRulesTable, ::testing::Values(
    RuleCase{"SpacesBeforeMarks", "hello , world ! how are you ?", "Hello, world! How are you?"},
    RuleCase{"MissingSpaceAfterComma", "red,green and blue", "Red, green and blue."},
    RuleCase{"NumbersAndBrackets", "it costs 3,000 dollars or 3.5 % more ( roughly )",
             "It costs 3,000 dollars or 3.5% more (roughly)."},
    RuleCase{"DoubledMarks", "wait , , what ,.", "Wait, what."},
    RuleCase{"SoftMarkAtTheEndBecomesFullStop", "first item,", "First item."},
    RuleCase{"ChineseSpacing", "我 今天 很 忙 ， 谢谢", "我今天很忙，谢谢。"},
    RuleCase{"LinesKept", "first line\nsecond line", "First line\nSecond line."}), caseName);

// Dots in abbreviations, titles and domains do not start a new sentence. Capitalisation also works
// on Cyrillic.
INSTANTIATE_TEST_SUITE_P(Capitals, PolishTextRulesTable, ::testing::Values(
    RuleCase{"SentencesAndPronoun", "i think i'm ready. are you? yes i am", "I think I'm ready. Are you? Yes I am."},
    RuleCase{"Abbreviations", "see you at 5 p.m. tomorrow, i.e. at the office", "See you at 5 p.m. tomorrow, i.e. at the office."},
    RuleCase{"TitleAbbreviation", "dr. Lee will call. thanks", "Dr. Lee will call. Thanks."},
    RuleCase{"DomainIsNoSentenceEnd", "visit example.com today. it is free", "Visit example.com today. It is free."},
    RuleCase{"DotStartingAWord", "edit your .bashrc file", "Edit your .bashrc file."},
    RuleCase{"QuotedStart", "\"hello\" she said", "\"Hello\" she said."},
    RuleCase{"OtherScripts", "привет. как дела", "Привет. Как дела."}), caseName);

// The final full stop goes after a closing quote, and none is added after "?", an ellipsis or an
// emoji.
INSTANTIATE_TEST_SUITE_P(FinalPunctuation, PolishTextRulesTable, ::testing::Values(
    RuleCase{"QuestionKept", "Is it ready?", "Is it ready?"},
    RuleCase{"AfterClosingQuote", "He said \"hi\"", "He said \"hi\"."},
    RuleCase{"EllipsisKept", "Wait...", "Wait..."},
    RuleCase{"EmojiLeft", "Great 👍", "Great 👍"},
    RuleCase{"OtherLanguage", "안녕하세요 반갑습니다", "안녕하세요 반갑습니다."}), caseName);

// Text that is already polished must come back unchanged. Empty, whitespace-only and marks-only
// input get no fallback reason, because their input word count is zero.
INSTANTIATE_TEST_SUITE_P(Unchanged, PolishTextRulesTable, ::testing::Values(
    RuleCase{"CleanSentence", "Hello, world.", "Hello, world."},
    RuleCase{"TimesAndDays", "The meeting is at 10:30 on Friday.", "The meeting is at 10:30 on Friday."},
    RuleCase{"EmailAddress", "Send it to anna@example.com, please.", "Send it to anna@example.com, please."},
    RuleCase{"AbbreviationAtTheEnd", "I'll be there at 5 p.m.", "I'll be there at 5 p.m."},
    RuleCase{"CustomWordsAlreadyRight", "My iPhone runs iOS.", "My iPhone runs iOS.", "default", std::nullopt,
             {"iPhone", "iOS"}},
    RuleCase{"FormattedEmail", "Hi John,\n\nThanks for the update.\n\nBest regards,\nAnna",
             "Hi John,\n\nThanks for the update.\n\nBest regards,\nAnna", "email"},
    RuleCase{"SimplifiedAlready", "我想了解一下这个问题。", "我想了解一下这个问题。", "default", "simplified"},
    RuleCase{"TraditionalAlready", "頭髮很長，發展很快。", "頭髮很長，發展很快。", "default", "traditional"},
    RuleCase{"NoVariantNoConversion", "我們去臺灣。", "我們去臺灣。"},
    RuleCase{"EmptyText", "", ""},
    RuleCase{"OnlyWhiteSpace", " \n\t ", ""},
    RuleCase{"OnlyMarks", "...", "..."}), caseName);

// Custom words replace whole words only and keep their own spelling even at a sentence start. A
// custom word that is not valid UTF-8 is skipped without affecting the others. A
// traditional-script custom word stays traditional even though the text around it is converted to
// simplified.
INSTANTIATE_TEST_SUITE_P(CustomWords, PolishTextRulesTable, ::testing::Values(
    RuleCase{"SpelledAsWritten", "my iphone runs kubernetes in visual studio code",
             "My iPhone runs Kubernetes in Visual Studio Code.", "default", std::nullopt,
             {"iPhone", "Kubernetes", "Visual Studio Code"}},
    RuleCase{"WholeWordsOnly", "concatenate the CAT", "Concatenate the cat.", "default", std::nullopt, {"cat"}},
    RuleCase{"NotCapitalisedAtSentenceStart", "ios is great", "iOS is great.", "default", std::nullopt, {"iOS"}},
    RuleCase{"BeforeApostrophe", "murmurel's settings", "Murmurel's settings.", "default", std::nullopt, {"Murmurel"}},
    RuleCase{"SpaceMatters", "ice cream and icecream", "Ice Cream and icecream.", "default", std::nullopt,
             {"Ice Cream"}},
    RuleCase{"MarksInsideTheWord", "we use c++ and .net. net income rose", "We use C++ and .NET. Net income rose.",
             "default", std::nullopt, {"C++", ".NET"}},
    RuleCase{"DecomposedAccentMatches", "cafe\u0301 time", "Café time.", "default", std::nullopt, {"Café"}},
    RuleCase{"OwnMarkAtTheEnd", "i use yahoo!", "I use Yahoo!", "default", std::nullopt, {"Yahoo!"}},
    RuleCase{"BrokenEntryIgnored", "my iphone", "My iPhone.", "default", std::nullopt, {"\xFF\xFE", "iPhone"}},
    RuleCase{"ChineseWordKeepsItsScript", "我是张三", "我是張三。", "default", "simplified", {"張三"}}), caseName);

// The output of a correction ("color") is not rewritten by the custom word "Colour".
INSTANTIATE_TEST_SUITE_P(StyleCorrections, PolishTextRulesTable, ::testing::Values(
    RuleCase{"Replaced", "we are gonna win. gonna be fun", "We are going to win. Going to be fun.", "default",
             std::nullopt, {}, {{"gonna", "going to"}}},
    RuleCase{"CaseInsensitive", "Thanks alot", "Thanks a lot.", "default", std::nullopt, {},
             {{"alot", "a lot"}}},
    RuleCase{"CustomWordsDoNotRewriteCorrections", "colour me", "Color me.", "default", std::nullopt, {"Colour"},
             {{"colour", "color"}}}), caseName);

// A text ending in an expansion gets no final stop. The longer trigger "new york city" wins over
// "new york" and over the custom word "York". A filler inside a trigger is removed before
// matching, so "my um address" still expands.
INSTANTIATE_TEST_SUITE_P(Shortcuts, PolishTextRulesTable, ::testing::Values(
    RuleCase{"ExpandedVerbatim", "send it to my address please", "Send it to 12 Baker Street\nLondon please.",
             "default", std::nullopt, {}, {}, {kAddress}},
    RuleCase{"TriggerCaseAndWholePhrase", "My Address is not my addresses", "12 Baker Street\nLondon is not my addresses.",
             "default", std::nullopt, {}, {}, {kAddress}},
    RuleCase{"NoFullStopAfterExpansion", "ok brb", "Ok be right back", "default", std::nullopt, {}, {},
             {{"brb", "be right back"}}},
    RuleCase{"NotInsideWords", "brbx is not brb!", "Brbx is not be right back!", "default", std::nullopt, {}, {},
             {{"brb", "be right back"}}},
    RuleCase{"LongestTriggerFirst", "i love new york city and new york", "I love NYC and NY", "default", std::nullopt,
             {"York"}, {}, {{"new york", "NY"}, {"new york city", "NYC"}}},
    RuleCase{"FillerInsideTrigger", "it is my um address", "It is 12 Baker Street\nLondon", "default",
             std::nullopt, {}, {}, {kAddress}}), caseName);

// In e-mail mode, a greeting and a sign-off go on lines of their own, with a comma added. "Thanks"
// or "best" inside a sentence, and lowercase words after a sign-off, are not treated as layout. In
// default mode, the same text stays on one line.
INSTANTIATE_TEST_SUITE_P(Email, PolishTextRulesTable, ::testing::Values(
    RuleCase{"GreetingAndSignOff",
             "Hi John, thanks for the update. i will send the report tomorrow. Best regards, Anna",
             "Hi John,\n\nThanks for the update. I will send the report tomorrow.\n\nBest regards,\nAnna", "email"},
    RuleCase{"TitleAndThankYou", "dear Dr. Lee, please find the file attached. thank you.",
             "Dear Dr. Lee,\n\nPlease find the file attached.\n\nThank you,", "email"},
    RuleCase{"ExclamationGreetingAndTwoNames", "Hello! How are you? Cheers, Tom Baker.",
             "Hello,\n\nHow are you?\n\nCheers,\nTom Baker", "email"},
    RuleCase{"SignOffWithoutComma", "The file is attached. best regards Anna",
             "The file is attached.\n\nBest regards,\nAnna", "email"},
    RuleCase{"ThanksInASentenceIsNoSignOff", "Thanks for everything you did", "Thanks for everything you did.", "email"},
    RuleCase{"BestInASentenceIsNoSignOff", "I did my best", "I did my best.", "email"},
    RuleCase{"LowercaseWordsAreNoName", "Thanks, see you soon", "Thanks, see you soon.", "email"},
    RuleCase{"PlainWithoutGreeting", "can you send me the file", "Can you send me the file.", "email"},
    RuleCase{"DefaultModeLeavesTheLayout", "Hi John, thanks. Best regards, Anna", "Hi John, thanks. Best regards, Anna.",
             "default"},
    RuleCase{"CustomWordAsName", "Hi Anna, see you. thanks, jdoe", "Hi Anna,\n\nSee you.\n\nThanks,\njdoe", "email",
             std::nullopt, {"jdoe"}}), caseName);

// Conversion needs a known variant. Japanese, recognised by its kana, is left as it is, and so are
// Latin and other scripts.
INSTANTIATE_TEST_SUITE_P(Chinese, PolishTextRulesTable, ::testing::Values(
    RuleCase{"TraditionalToSimplified", "我們去臺灣吃麵", "我们去台湾吃面。", "default", "simplified"},
    RuleCase{"TaiwanFormToSimplified", "他著急地看著我", "他着急地看着我。", "default", "simplified"},
    RuleCase{"SimplifiedToTraditional", "为什么这里的软件着急", "為什麼這裡的軟件著急。", "default", "traditional"},
    RuleCase{"LatinWordsLeftAlone", "我用 iPhone 发消息", "我用 iPhone 發消息。", "default", "traditional"},
    RuleCase{"JapaneseLeftAlone", "今日は東京に行きます", "今日は東京に行きます。", "default", "simplified"},
    RuleCase{"OtherLanguagesLeftAlone", "Grüße aus München", "Grüße aus München.", "default", "simplified"},
    RuleCase{"UnknownVariantIgnored", "我們去臺灣", "我們去臺灣。", "default", "cantonese"}), caseName);

// Each invalid UTF-8 piece becomes one U+FFFD: "\xC3" before a space, and the truncated "\xE2\x82"
// at the end. The decoded text is still returned, along with the reason.
INSTANTIATE_TEST_SUITE_P(Rejected, PolishTextRulesTable, ::testing::Values(
    RuleCase{"OnlyFillers", "um uh hmm", "", "default", std::nullopt, {}, {}, {}, kPolishFallbackEmptyOutput},
    RuleCase{"LostMostWords", "no no no no no", "No.", "default", std::nullopt, {}, {}, {}, kPolishFallbackLostWords},
    RuleCase{"InvalidUtf8", "caf\xC3 ok \xE2\x82", "caf\uFFFD ok \uFFFD", "default", std::nullopt, {}, {}, {},
             kPolishFallbackInvalidUtf8}), caseName);

TEST(PolishTextRules, ControlCharactersAreDropped) {
  PolishTextInput input;
  // The explicit length of 14 keeps the embedded NUL and the "!" after it in the string.
  input.text = std::string("hello\x01 world\0!", 14);
  // Both \x01 and NUL are dropped. No full stop is added because the text already ends with "!".
  EXPECT_EQ(applyPolishTextRules({}, input, &converter()).text, "Hello world!");
}

TEST(PolishTextRules, StopsWhenAskedBeforeStarting) {
  std::stop_source stop;
  stop.request_stop();
  PolishTextInput input;
  input.text = "hello";
  // The stop was requested before the call, so the engine's very first check throws.
  EXPECT_THROW(applyPolishTextRules(stop.get_token(), input, &converter()), CancellationError);
}

TEST(PolishTextRules, WithoutConverterChineseKeepsItsScript) {
  PolishTextInput input;
  input.text = "我們去臺灣";
  input.chineseVariantRawValue = "simplified";
  // With no converter, the script stays as it was spoken, but the other rules such as the final
  // stop still apply.
  EXPECT_EQ(applyPolishTextRules({}, input, nullptr).text, "我們去臺灣。");
}

// Vocabularies this large must still match correctly. "word77777" takes its custom spelling, the
// three-word trigger "address number 4999" beats the shorter "my address", and the
// 100000-character custom word must not break anything.
TEST(PolishTextRules, HugePromptContextStillApplies) {
  PolishTextInput input;
  input.text = "please ask word77777 about address number 4999 and my address and colour";
  for (int i = 0; i < 100000; ++i) input.customWords.push_back("Word" + std::to_string(i));
  for (int i = 0; i < 5000; ++i) input.shortcuts.push_back({"address number " + std::to_string(i), "#" + std::to_string(i)});
  for (int i = 0; i < 5000; ++i) input.styleCorrections.push_back({"form" + std::to_string(i), "Form" + std::to_string(i)});
  input.shortcuts.push_back({"my address", "home"});
  input.styleCorrections.push_back({"colour", "color"});
  input.customWords.push_back(std::string(100000, 'x'));
  const auto result = applyPolishTextRules({}, input, &converter());
  EXPECT_EQ(result.text, "Please ask Word77777 about #4999 and home and color.");
  EXPECT_EQ(result.fallbackReason, std::nullopt);
}

}  // namespace
}  // namespace murmurel
