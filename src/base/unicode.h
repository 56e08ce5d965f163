#pragma once

#include <cstddef>
#include <string_view>

namespace murmurel {

bool isValidUtf8(std::string_view text);
// User-perceived characters (extended grapheme clusters, ICU). Invalid UTF-8 bytes
// count one each.
std::size_t graphemeCount(std::string_view utf8);

}  // namespace murmurel
