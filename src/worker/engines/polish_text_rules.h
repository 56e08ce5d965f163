#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace murmurel {

class PolishChineseConverter;

struct PolishStyleCorrection {
  std::string incorrectForm;
  std::string correctForm;
  bool operator==(const PolishStyleCorrection&) const = default;
};

struct PolishShortcut {
  std::string trigger;
  std::string expansion;
  bool operator==(const PolishShortcut&) const = default;
};

// One request to the polish engine, in the terms of the worker's polish request.
struct PolishTextInput {
  std::string text;
  // A PowerMode's text: "email" lays the text out as an e-mail; every other value is
  // plain dictation.
  std::string modeRawValue;
  // A ChineseVariant's text, "simplified" or "traditional": the script of Chinese
  // output. Anything else, or nothing, leaves the script as it was spoken.
  std::optional<std::string> chineseVariantRawValue;
  std::vector<std::string> customWords;
  std::vector<PolishStyleCorrection> styleCorrections;
  std::vector<PolishShortcut> shortcuts;
};

// Reasons for which the engine rejects its own output. The application then keeps the
// raw transcript.
inline constexpr std::string_view kPolishFallbackInvalidUtf8 = "input text is not valid UTF-8";
inline constexpr std::string_view kPolishFallbackEmptyOutput = "polished text is empty";
inline constexpr std::string_view kPolishFallbackLostWords = "polished text lost most of the input words";

struct PolishTextRulesResult {
  std::string text;
  std::optional<std::string> fallbackReason;
};

// The clean-up, in this order:
//  1. Chinese script conversion of the whole text (skipped for Japanese, recognised by
//     its kana), then tokenizing.
//  2. Filler words go, with a comma right after them; so do stutters (a repeated word,
//     "I, I", a broken-off "th- the").
//  3. Shortcuts whose trigger was spoken as a whole phrase become their expansion,
//     verbatim; learned style corrections replace their incorrect form; custom words
//     take the user's spelling. All three match case-insensitively on whole words,
//     longest pattern first, and never inside what an earlier one produced.
//  4. Spacing around punctuation, doubled or orphaned commas.
//  5. In e-mail mode, a greeting at the start and a sign-off at the end go on lines of
//     their own.
//  6. Sentence starts and the pronoun "I" are capitalised; a text (the e-mail body)
//     without final punctuation gets a full stop, unless it ends with an expansion.
// The engine's checks: output without any word for input with words, or output with
// less than half of the input's words (fillers aside), is returned with a fallback reason.
PolishTextRulesResult applyPolishTextRules(std::stop_token stop, const PolishTextInput& input,
                                           const PolishChineseConverter* converter,
                                           const std::function<void()>& progress = {});

}  // namespace murmurel
