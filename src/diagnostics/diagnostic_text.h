#pragma once

// Text handling shared by the crash-report collector and the log gathering: line
// splitting, case-insensitive containment, cuts on user-perceived characters and
// bounded reads of JSON and files. Every function takes text that may come from
// outside (report files, log files, server answers) and never fails on bad UTF-8.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace murmurel::diagnostic_text {

// Splits at every newline character (LF, VT, FF, CR, U+0085, U+2028, U+2029). A CR LF
// pair gives an empty line between the two; a text ending in a newline ends with an
// empty line; the empty text is one empty line.
std::vector<std::string_view> splitLines(std::string_view text);

// The text after full Unicode case folding, for containment tests that ignore case.
// Bytes that are not UTF-8 become U+FFFD.
std::u16string foldCase(std::string_view utf8);
bool containsFolded(const std::u16string& foldedText, const std::u16string& foldedNeedle);
bool containsIgnoringCase(std::string_view text, std::string_view needle);
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// True when the text holds nothing but spaces and tabs.
bool isBlankOfSpacesAndTabs(std::string_view text);

// The first `count` user-perceived characters.
std::string_view prefixOfCharacters(std::string_view utf8, std::size_t count);
// The longest tail of whole user-perceived characters whose UTF-8 length is at most
// `maxBytes`. Walks from the end only, so its cost follows the budget, not the text.
std::string_view suffixWithinUTF8Bytes(std::string_view utf8, std::size_t maxBytes);

// Every occurrence of `from` replaced by `to`; an empty `from` changes nothing.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

// A JSON document of at most `maxBytes` whose arrays and objects nest at most
// `maxDepth` deep, or nullopt for anything else (larger, deeper, not JSON).
std::optional<nlohmann::json> parseJsonWithin(std::string_view text, std::size_t maxBytes, std::size_t maxDepth);

// The whole content of a regular file of at most `maxBytes`, or nullopt when the path
// is missing, is a symbolic link or anything but a regular file (a FIFO would block,
// a device never ends), is larger, or cannot be read. Never follows a final link.
std::optional<std::string> readRegularFileWithin(const std::filesystem::path& path, std::size_t maxBytes);

}  // namespace murmurel::diagnostic_text
