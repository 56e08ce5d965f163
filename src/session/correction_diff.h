#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/iso8601.h"
#include "session/learned_correction.h"

namespace murmurel {

// How the words the user changed after a paste are found and judged. Texts are UTF-8;
// texts that differ only in their Unicode normal form are equal. No state.
namespace CorrectionDiff {

inline constexpr std::size_t kMaxLookAheadOriginal = 3;
// Beyond the look-ahead in the pasted tokens.
inline constexpr std::size_t kExtraLookAheadCurrent = 3;
inline constexpr std::size_t kMaxEditDistance = 10;
inline constexpr std::size_t kVocabularyDistanceBelow = 4;
// A form longer than this (in UTF-8 bytes) is never compared: no word or phrase a user
// corrects comes near it, and a paste without spaces (a link, a hash, a wall of
// characters) would otherwise cost work that grows with its length.
inline constexpr std::size_t kMaxFormBytes = 1024;

// Capitalising one of these never makes a proper noun.
inline constexpr std::array<std::string_view, 42> kCommonWords = {
    "the", "a",     "an",     "is",   "are",    "was",   "were", "be",   "been", "have", "has",
    "had", "do",    "does",   "did",  "will",   "would", "could", "should", "may", "might", "can",
    "shall", "must", "i",     "you",  "he",     "she",   "it",   "we",   "they", "me",   "him",
    "her", "us",    "them",   "my",   "your",   "his",   "its",  "our",  "their"};

// Words split at white space; every punctuation or symbol character (Unicode general
// categories P and S) is a token of its own.
std::vector<std::string> tokenize(std::string_view text);

// Levenshtein distance over user-perceived characters, case-sensitive.
std::size_t levenshteinDistance(std::string_view a, std::string_view b);

// The same distance when it is at most `limit`, else limit + 1; only the cells within
// `limit` of the diagonal are computed, so the cost grows with the length times the limit.
std::size_t levenshteinDistanceWithin(std::string_view a, std::string_view b, std::size_t limit);

CorrectionType classifyCorrection(std::string_view incorrect, std::string_view correct);

// A new correction when the two forms are worth learning: both non-empty, different,
// neither longer than kMaxFormBytes, at most kMaxEditDistance apart, and not only
// punctuation or spacing moved around the same words (", there" for "there" teaches
// nothing about the word).
std::optional<LearnedCorrection> makeCorrection(std::string_view incorrect, std::string_view correct, SystemTime now);

// The corrections between the pasted text and what now stands in its place, in the
// order found. Nothing when the current text is less than half as long as the pasted
// one: the user replaced the text rather than corrected it.
std::vector<LearnedCorrection> diffText(std::string_view original, std::string_view current, SystemTime now);

}  // namespace CorrectionDiff
}  // namespace murmurel
