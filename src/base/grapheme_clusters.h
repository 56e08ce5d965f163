#pragma once

#include <string_view>
#include <vector>

namespace murmurel {

// The user-perceived characters (extended grapheme clusters) of UTF-8 text, as views
// into it, in order; joined they give the text back byte for byte. CR LF is one
// character. Ill-formed bytes never join a well-formed character.
std::vector<std::string_view> graphemeClusters(std::string_view utf8);

// Whether the character is white space by its first scalar (the Unicode White_Space
// property, line breaks included). Ill-formed bytes are not.
bool isWhitespaceCharacter(std::string_view character);

}  // namespace murmurel
