/*
 * Parses dotted decimal versions into a vector of numbers and compares two versions part by part.
 * parse splits the text at each dot and hands every piece to parseNumber, which is shared with
 * build numbers. Comparison reads a missing part as zero.
 */
#include "application/updates/software_version.h"

#include <algorithm>

namespace murmurel {
namespace {

constexpr std::size_t kMaximumParts = 4;
// Nine digits keep a part at or below 999,999,999, under the uint32 maximum of 4,294,967,295, so
// the arithmetic in parseNumber cannot overflow.
constexpr std::size_t kMaximumDigits = 9;

std::optional<std::uint32_t> parseNumber(std::string_view text) {
  // An empty piece is refused, so "", "1.", ".1" and "1..2" are not versions.
  if (text.empty() || text.size() > kMaximumDigits) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    // Only ASCII digits pass; signs, spaces and other scripts' digits end the parse.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<SoftwareVersion> SoftwareVersion::parse(std::string_view text) {
  SoftwareVersion version;
  for (;;) {
    // When there is no dot, substr(0, npos) takes the rest of the text as the last part.
    const std::size_t dot = text.find('.');
    const std::optional<std::uint32_t> part = parseNumber(text.substr(0, dot));
    // The count is checked before the push, so a fifth part is refused. For example, "1.2.3.4.5"
    // fails on its fifth part.
    if (!part || version.parts_.size() == kMaximumParts) return std::nullopt;
    version.parts_.push_back(*part);
    if (dot == std::string_view::npos) break;
    // A trailing dot leaves an empty text, which the next round refuses.
    text.remove_prefix(dot + 1);
  }
  return version;
}

std::strong_ordering SoftwareVersion::operator<=>(const SoftwareVersion& other) const {
  const std::size_t count = std::max(parts_.size(), other.parts_.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t mine = i < parts_.size() ? parts_[i] : 0;
    const std::uint32_t theirs = i < other.parts_.size() ? other.parts_[i] : 0;
    if (mine != theirs) return mine <=> theirs;
  }
  return std::strong_ordering::equal;
}

std::optional<std::uint32_t> parseBuildNumber(std::string_view text) { return parseNumber(text); }

}  // namespace murmurel
