#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace murmurel {

bool isValidUtf8(std::string_view text);
// Valid UTF-8 made of any bytes: valid text unchanged, each ill-formed piece (the
// maximal subpart, as Unicode recommends) replaced by U+FFFD. For text from outside
// (file names, other programs' output) before it goes where only UTF-8 may go, such as
// JSON. Throws std::length_error beyond 2 GiB.
std::string repairUtf8(std::string_view bytes);
// The code point `utf8` starts with; -1 when it is empty, and a negative value when its
// first bytes are no valid UTF-8.
std::int32_t firstScalar(std::string_view utf8);
// User-perceived characters (extended grapheme clusters, ICU). Invalid UTF-8 bytes
// count one each.
std::size_t graphemeCount(std::string_view utf8);

// Trimming as users of text fields expect it. "Whitespace" is the Unicode space
// separators (category Zs) and the tab; the "and newlines" form also takes the other
// separators (Zl, Zp), LF, VT, FF, CR and NEL. Bytes that are not valid UTF-8 are
// never trimmed.
std::string_view trimWhitespace(std::string_view utf8);
std::string_view trimWhitespaceAndNewlines(std::string_view utf8);

// Text compared the way users read it: "é" typed as one precomposed character and as
// "e" plus a combining accent are equal (canonical equivalence, through NFC). Case
// and compatibility forms still differ. Text that is not valid UTF-8 compares by
// its bytes.
bool canonicallyEquivalent(std::string_view a, std::string_view b);
// The NFC form of valid UTF-8; other bytes are returned unchanged.
std::string nfcNormalized(std::string_view utf8);

}  // namespace murmurel
