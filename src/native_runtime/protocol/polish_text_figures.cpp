/*
 * Reduces a text to coarse figures for diagnostics. polishPunctuationCount walks the text one ICU
 * character at a time and counts the units that equal a sentence mark. polishCountBucket maps any
 * count to a fixed range label. The two functions share no state and can be called in any order.
 */
#include "native_runtime/protocol/polish_text_figures.h"

#include <algorithm>
#include <array>
#include <string>

#include <unicode/ubrk.h>
#include <unicode/utext.h>

namespace murmurel {
namespace {

// The 13 sentence marks, as UTF-8: . ! ? , ; : 。 ！ ？ ， ； ： 、
constexpr std::array<std::string_view, 13> kPunctuationMarks = {
    ".", "!", "?", ",", ";", ":", "\u3002", "\uFF01", "\uFF1F", "\uFF0C", "\uFF1B", "\uFF1A", "\u3001"};

}  // namespace

// Returns 0, rather than an error, both for empty input and when ICU cannot wrap the text.
std::int64_t polishPunctuationCount(std::string_view text) {
  if (text.empty()) return 0;
  UErrorCode status = U_ZERO_ERROR;
  // The UText reads the caller's bytes in place, so the view must stay valid until utext_close
  // below.
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return 0;
  // A character break iterator splits the text into grapheme clusters, so a multi-byte mark such
  // as the ideographic full stop arrives as one 3-byte unit and can match its UTF-8 entry.
  UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  if (U_SUCCESS(status)) ubrk_setUText(breaks, utext, &status);
  std::int64_t count = 0;
  if (U_SUCCESS(status)) {
    // For UTF-8 text the break positions are byte offsets, so each character can be
    // compared whole with the marks.
    std::int32_t start = ubrk_first(breaks);
    // Each step pairs the previous boundary with the next. For "a, b." the units are a, comma,
    // space, b and full stop, and the count is 2.
    for (std::int32_t end = ubrk_next(breaks); end != UBRK_DONE; start = end, end = ubrk_next(breaks)) {
      const std::string_view character = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
      if (std::find(kPunctuationMarks.begin(), kPunctuationMarks.end(), character) != kPunctuationMarks.end()) ++count;
    }
  }
  // The iterator is closed before the text it was reading.
  if (breaks != nullptr) ubrk_close(breaks);
  utext_close(utext);
  return count;
}

// The returned labels are string literals, so the views stay valid after return.
std::string_view polishCountBucket(std::int64_t count) {
  // Negative counts share the "0" label. Upper limits are inclusive, so 64 gives "1-64" and 65
  // gives "65-160".
  if (count <= 0) return "0";
  if (count <= 64) return "1-64";
  if (count <= 160) return "65-160";
  if (count <= 320) return "161-320";
  if (count <= 640) return "321-640";
  return "641+";
}

}  // namespace murmurel
