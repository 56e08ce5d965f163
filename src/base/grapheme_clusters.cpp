/*
 * Splits UTF-8 text into ICU character-break segments, returned as views into the caller's buffer,
 * and tests a segment's first scalar for White_Space. Segmentation opens a UText over the bytes
 * and runs a character break iterator on it. When any ICU step fails, it falls back to one piece
 * per code point.
 */
#include "base/grapheme_clusters.h"

#include <unicode/uchar.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace murmurel {
namespace {

// One code point per character: what is left when ICU cannot segment the text.
std::vector<std::string_view> codePoints(std::string_view utf8) {
  std::vector<std::string_view> characters;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  std::int32_t start = 0;
  while (start < length) {
    std::int32_t next = start;
    UChar32 c;
    // On an ill-formed sequence U8_NEXT yields a negative c but still advances by at least one
    // byte, so the loop always progresses and stray bytes become pieces of their own.
    U8_NEXT(bytes, next, length, c);
    characters.push_back(utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(next - start)));
    start = next;
  }
  return characters;
}

}  // namespace

std::vector<std::string_view> graphemeClusters(std::string_view utf8) {
  std::vector<std::string_view> characters;
  if (utf8.empty()) return characters;
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<std::int64_t>(utf8.size()), &status);
  if (U_FAILURE(status)) return codePoints(utf8);
  UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  if (U_SUCCESS(status)) ubrk_setUText(breaks, text, &status);
  if (U_SUCCESS(status)) {
    // Break positions of UTF-8 text are byte offsets.
    std::int32_t start = ubrk_first(breaks);
    for (std::int32_t end = ubrk_next(breaks); end != UBRK_DONE; start = end, end = ubrk_next(breaks)) {
      characters.push_back(utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
  }
  // Both ICU objects are closed before status is checked, so a failure in ubrk_open or
  // ubrk_setUText still frees them before the code-point fallback runs.
  if (breaks != nullptr) ubrk_close(breaks);
  utext_close(text);
  if (U_FAILURE(status)) return codePoints(utf8);
  return characters;
}

bool isWhitespaceCharacter(std::string_view character) {
  if (character.empty()) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(character.data());
  std::int32_t offset = 0;
  UChar32 c;
  U8_NEXT(bytes, offset, static_cast<std::int32_t>(character.size()), c);
  return c >= 0 && u_isUWhiteSpace(c);
}

}  // namespace murmurel
