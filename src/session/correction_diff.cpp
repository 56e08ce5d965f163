#include "session/correction_diff.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "base/grapheme_clusters.h"
#include "base/unicode.h"

namespace murmurel {
namespace CorrectionDiff {
namespace {

bool isPunctuationOrSymbol(std::string_view character) {
  const UChar32 c = firstScalar(character);
  return c >= 0 && (U_GET_GC_MASK(c) & (U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

// The locale-independent Unicode lower-case mapping.
std::string lowercased(std::string_view text) {
  if (!isValidUtf8(text)) return std::string(text);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string result;
  unicode.toUTF8String(result);
  return result;
}

std::string joined(const std::vector<std::string>& tokens, std::size_t from, std::size_t count) {
  std::string text;
  for (std::size_t n = from; n < from + count; ++n) {
    if (n > from) text += ' ';
    text += tokens[n];
  }
  return text;
}

// The tokens that are words, joined: what is left when punctuation and spacing are
// taken away.
std::string wordsOnly(std::string_view text) {
  std::string words;
  for (const std::string& token : tokenize(text)) {
    if (isPunctuationOrSymbol(token)) continue;
    if (!words.empty()) words += ' ';
    words += token;
  }
  return words;
}

bool isCommonWord(std::string_view lowered) {
  return std::find(kCommonWords.begin(), kCommonWords.end(), lowered) != kCommonWords.end();
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  for (std::string_view character : graphemeClusters(text)) {
    if (isWhitespaceCharacter(character)) {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    } else if (isPunctuationOrSymbol(character)) {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
      tokens.emplace_back(character);
    } else {
      current += character;
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

std::size_t levenshteinDistance(std::string_view a, std::string_view b) {
  const std::string left = nfcNormalized(a);
  const std::string right = nfcNormalized(b);
  const auto x = graphemeClusters(left);
  const auto y = graphemeClusters(right);
  if (x.empty()) return y.size();
  if (y.empty()) return x.size();
  std::vector<std::size_t> previous(y.size() + 1);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t substitution = previous[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      row[j] = std::min({previous[j] + 1, row[j - 1] + 1, substitution});
    }
    std::swap(previous, row);
  }
  return previous[y.size()];
}

std::size_t levenshteinDistanceWithin(std::string_view a, std::string_view b, std::size_t limit) {
  const std::string left = nfcNormalized(a);
  const std::string right = nfcNormalized(b);
  const auto x = graphemeClusters(left);
  const auto y = graphemeClusters(right);
  const std::size_t beyond = limit + 1;
  const std::size_t n = x.size();
  const std::size_t m = y.size();
  if ((n > m ? n - m : m - n) > limit) return beyond;
  // Cells further than `limit` from the diagonal are at least `beyond`; they hold it.
  std::vector<std::size_t> previous(m + 1, beyond);
  std::vector<std::size_t> row(m + 1, beyond);
  for (std::size_t j = 0; j <= std::min(m, limit); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    const std::size_t from = i > limit ? i - limit : 1;
    const std::size_t to = std::min(m, i + limit);
    row[from - 1] = from == 1 && i <= limit ? i : beyond;
    std::size_t smallest = row[from - 1];
    for (std::size_t j = from; j <= to; ++j) {
      const std::size_t substitution = previous[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      row[j] = std::min({previous[j] + 1, row[j - 1] + 1, substitution, beyond});
      smallest = std::min(smallest, row[j]);
    }
    // The next row reads one cell past this row's band.
    if (to < m) row[to + 1] = beyond;
    if (smallest >= beyond) return beyond;
    std::swap(previous, row);
  }
  return std::min(previous[m], beyond);
}

CorrectionType classifyCorrection(std::string_view incorrect, std::string_view correct) {
  const std::string lowerIncorrect = nfcNormalized(lowercased(incorrect));
  const std::string lowerCorrect = nfcNormalized(lowercased(correct));
  const auto characters = graphemeClusters(correct);
  const UChar32 first = characters.empty() ? -1 : firstScalar(characters.front());
  if (first >= 0 && u_isUUppercase(first) && !isCommonWord(lowerIncorrect)) return CorrectionType::properNoun;
  if (lowerIncorrect == lowerCorrect) return CorrectionType::style;
  if (levenshteinDistanceWithin(lowerIncorrect, lowerCorrect, kVocabularyDistanceBelow - 1) < kVocabularyDistanceBelow) {
    return CorrectionType::vocabulary;
  }
  return CorrectionType::style;
}

std::optional<LearnedCorrection> makeCorrection(std::string_view incorrect, std::string_view correct, SystemTime now) {
  if (incorrect.empty() || correct.empty()) return std::nullopt;
  // Checked before anything reads the forms through.
  if (incorrect.size() > kMaxFormBytes || correct.size() > kMaxFormBytes) return std::nullopt;
  if (canonicallyEquivalent(incorrect, correct)) return std::nullopt;
  if (levenshteinDistanceWithin(incorrect, correct, kMaxEditDistance) > kMaxEditDistance) return std::nullopt;
  if (canonicallyEquivalent(wordsOnly(incorrect), wordsOnly(correct))) return std::nullopt;
  LearnedCorrection correction;
  correction.incorrectForm = std::string(incorrect);
  correction.correctForm = std::string(correct);
  correction.type = classifyCorrection(incorrect, correct);
  correction.occurrences = 1;
  correction.firstSeenAt = now;
  correction.lastSeenAt = now;
  correction.confidence = 0.5;
  return correction;
}

std::vector<LearnedCorrection> diffText(std::string_view original, std::string_view current, SystemTime now) {
  std::vector<LearnedCorrection> corrections;
  const std::string pasted = nfcNormalized(original);
  const std::string edited = nfcNormalized(current);
  if (graphemeCount(edited) < graphemeCount(pasted) / 2) return corrections;
  const std::vector<std::string> a = tokenize(pasted);
  const std::vector<std::string> b = tokenize(edited);
  auto add = [&](std::string_view incorrect, std::string_view correct) {
    if (auto correction = makeCorrection(incorrect, correct, now)) corrections.push_back(std::move(*correction));
  };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      ++i;
      ++j;
      continue;
    }
    std::optional<std::pair<std::size_t, std::size_t>> realign;
    for (std::size_t l = 1; l <= std::min(kMaxLookAheadOriginal, a.size() - i) && !realign; ++l) {
      if (i + l >= a.size()) continue;
      for (std::size_t k = 1; k <= std::min(l + kExtraLookAheadCurrent, b.size() - j); ++k) {
        if (j + k < b.size() && a[i + l] == b[j + k]) {
          realign.emplace(l, k);
          break;
        }
      }
    }
    if (realign) {
      const auto [l, k] = *realign;
      add(joined(a, i, l), joined(b, j, k));
      i += l;
      j += k;
    } else {
      add(a[i], b[j]);
      ++i;
      ++j;
    }
  }
  return corrections;
}

}  // namespace CorrectionDiff
}  // namespace murmurel
