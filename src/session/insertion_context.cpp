/*
 * Adds a space before or after a dictation, depending on what precedes the cursor and on the
 * dictation's own first or last grapheme cluster. It also reduces the left context to a log label
 * that names only the class of the character. CJK tests look only at a cluster's first scalar.
 */
#include "session/insertion_context.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <vector>

#include "base/grapheme_clusters.h"
#include "base/unicode.h"

namespace murmurel {
namespace InsertionContext {
namespace {

std::string_view lastCharacter(std::string_view text) {
  // Only the tail can hold the last cluster; segmenting the whole text would cost as
  // much as the text is long. No grapheme cluster seen in practice is this long.
  constexpr std::size_t kTail = 64;
  std::size_t start = text.size() > kTail ? text.size() - kTail : 0;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const auto characters = graphemeClusters(text.substr(start));
  return characters.empty() ? std::string_view{} : characters.back();
}

std::string_view firstCharacter(std::string_view text) {
  // Only the first 64 bytes are segmented, because only the front cluster is needed.
  const auto characters = graphemeClusters(text.substr(0, 64));
  return characters.empty() ? std::string_view{} : characters.front();
}

}  // namespace

bool isCJK(std::string_view character) {
  const std::int32_t c = firstScalar(character);
  // The blocks are CJK Unified Ideographs, Extension A, Extension B, Hiragana with Katakana,
  // Hangul Syllables, and Bopomofo, with both ends inclusive.
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x3100 && c <= 0x312F);
}

std::string spacedText(const LeftContext& left, std::string_view outputText) {
  if (outputText.empty()) return std::string(outputText);
  switch (left.kind) {
    case LeftContext::Kind::startOfField:
      return std::string(outputText);
    // With nothing known on the left, the space goes behind, for the next dictation. "hello" gives
    // "hello ", but text ending in white space or CJK is left alone.
    case LeftContext::Kind::unknown: {
      const std::string_view last = lastCharacter(outputText);
      if (isWhitespaceCharacter(last) || isCJK(last)) return std::string(outputText);
      return std::string(outputText) + " ";
    }
    // A space goes in front only when both sides are ordinary: "a" then "hello" gives " hello".
    // The dictation's end is not looked at here.
    case LeftContext::Kind::character:
      if (isWhitespaceCharacter(left.character) || isCJK(left.character) || isCJK(firstCharacter(outputText))) {
        return std::string(outputText);
      }
      return " " + std::string(outputText);
  }
  // Reached only for a kind value outside the enumerators.
  return std::string(outputText);
}

std::string describeForLog(const LeftContext& left) {
  switch (left.kind) {
    case LeftContext::Kind::startOfField:
      return "startOfField";
    case LeftContext::Kind::unknown:
      return "unknown";
    case LeftContext::Kind::character:
      if (isWhitespaceCharacter(left.character)) return "character(whitespace)";
      if (isCJK(left.character)) return "character(cjk)";
      return "character(other)";
  }
  return "unknown";
}

}  // namespace InsertionContext
}  // namespace murmurel
