#pragma once

// Coarse figures of a text to polish, shared by the application and the worker so that
// their diagnostics bucket alike. The text itself never reaches a log.

#include <cstdint>
#include <string_view>

namespace murmurel {

// Characters of `text` that are one of the 13 Latin and full-width sentence marks
// (. ! ? , ; : and U+3002 U+FF01 U+FF1F U+FF0C U+FF1B U+FF1A U+3001), each compared as
// a whole character (a mark with a combining mark is not counted).
std::int64_t polishPunctuationCount(std::string_view text);

// "0", "1-64", "65-160", "161-320", "321-640" or "641+".
std::string_view polishCountBucket(std::int64_t count);

}  // namespace murmurel
