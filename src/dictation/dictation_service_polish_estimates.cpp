// What a polish request means in work: token estimates of the text and the prompt,
// the engine's token budget and the soft deadline the user waits at most. All pure.

#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/grapheme_clusters.h"
#include "base/unicode.h"
#include "dictation/dictation_service.h"
#include "native_runtime/protocol/polish_text_figures.h"

namespace murmurel {
namespace {

// The fixed instructions of every polish prompt.
constexpr std::int64_t kPromptInstructionTokens = 1500;
constexpr std::int64_t kDefaultPolishMaxTokens = 5120;
// kept: it bounds the size of the polish requests the application builds (the budget below).
constexpr std::string_view kMaxTokensVariable = "MURMUREL_LITERT_MAX_TOKENS";

bool isCJKIdeograph(std::string_view character) {
  if (character.empty()) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(character.data());
  std::int32_t offset = 0;
  UChar32 c;
  U8_NEXT(bytes, offset, static_cast<std::int32_t>(character.size()), c);
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF);
}

std::string joinedWithSpaces(const std::vector<std::string>& parts) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text.push_back(' ');
    text += parts[i];
  }
  return text;
}

// A positive decimal integer with an optional sign and nothing else, or none.
std::optional<std::int64_t> positiveInteger(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view digits = *text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '-' || digits.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

std::int64_t DictationService::estimatedTokenCount(std::string_view text) {
  std::int64_t cjk = 0;
  std::int64_t other = 0;
  for (std::string_view character : graphemeClusters(text)) ++(isCJKIdeograph(character) ? cjk : other);
  const double estimate = std::ceil(static_cast<double>(cjk) * 0.7 + static_cast<double>(other) * 0.25);
  return std::max<std::int64_t>(static_cast<std::int64_t>(estimate), 1);
}

std::int64_t DictationService::estimatedNonEmptyTokenCount(std::string_view text) {
  const std::string_view trimmed = trimWhitespaceAndNewlines(text);
  return trimmed.empty() ? 0 : estimatedTokenCount(trimmed);
}

std::int64_t DictationService::estimatedPolishPromptTokenCount(
    std::string_view text, const std::vector<std::string>& customWords, const std::vector<NativeShortcut>& shortcuts,
    const std::vector<DictationLearnedCorrection>& styleCorrections) {
  std::vector<std::string> shortcutParts;
  for (const NativeShortcut& shortcut : shortcuts) {
    shortcutParts.push_back(shortcut.trigger);
    shortcutParts.push_back(shortcut.expansion);
  }
  std::vector<std::string> correctionParts;
  for (const DictationLearnedCorrection& correction : styleCorrections) {
    correctionParts.push_back(correction.incorrectForm);
    correctionParts.push_back(correction.correctForm);
  }
  return estimatedNonEmptyTokenCount(text) + kPromptInstructionTokens +
         estimatedNonEmptyTokenCount(joinedWithSpaces(customWords)) +
         estimatedNonEmptyTokenCount(joinedWithSpaces(shortcutParts)) +
         estimatedNonEmptyTokenCount(joinedWithSpaces(correctionParts));
}

std::int64_t DictationService::punctuationCount(std::string_view text) { return polishPunctuationCount(text); }

// One rule-based engine serves polish on Linux, whatever polish runtime the environment
// names, so no runtime choice changes the budget.
std::int64_t DictationService::resolvedPolishMaxTokens(const EnvironmentLookup& environment) {
  const std::optional<std::string> value = environment ? environment(kMaxTokensVariable) : std::nullopt;
  return positiveInteger(value).value_or(kDefaultPolishMaxTokens);
}

std::int64_t DictationService::dynamicPolishDeadlineMs(std::optional<double> activeRecordingSeconds,
                                                       std::int64_t estimatedTranscriptTokens) {
  // fmax drops a NaN operand, so a non-number of seconds counts as none.
  const double speechTerm =
      activeRecordingSeconds ? std::fmax(*activeRecordingSeconds, 0.0) * 38.34 + 2299.0 : 0.0;
  const double tokenTerm = static_cast<double>(std::max<std::int64_t>(estimatedTranscriptTokens, 0)) * 22.25;
  const double x = std::fmax(std::fmax(speechTerm, tokenTerm), 3000.0);
  // Capped before the conversion, so that no estimate can overflow it.
  const double rounded = std::ceil(std::fmin(x, 35000.0) / 500.0) * 500.0;
  return std::min<std::int64_t>(static_cast<std::int64_t>(rounded), 35000);
}

std::string_view DictationService::countBucket(std::int64_t count) { return polishCountBucket(count); }

std::string_view DictationService::elapsedBucket(std::int64_t elapsedMs) {
  if (elapsedMs < 0) return "unknown";
  if (elapsedMs <= 250) return "0-250ms";
  if (elapsedMs <= 500) return "251-500ms";
  if (elapsedMs <= 1000) return "501-1000ms";
  if (elapsedMs <= 2000) return "1001-2000ms";
  if (elapsedMs <= 5000) return "2001-5000ms";
  return "5001ms+";
}

}  // namespace murmurel
