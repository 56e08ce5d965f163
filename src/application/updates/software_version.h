#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmurel {

// A release's version as the update feed and the build give it: one to four decimal
// numbers of at most nine digits each, joined by dots ("0.1.0", "2", "1.10.3.7").
// Anything else (signs, letters, pre-release suffixes, empty parts) is not a version.
// Missing parts count as zero, so "1.2" and "1.2.0" are the same version.
class SoftwareVersion {
 public:
  static std::optional<SoftwareVersion> parse(std::string_view text);

  std::strong_ordering operator<=>(const SoftwareVersion& other) const;
  bool operator==(const SoftwareVersion& other) const { return (*this <=> other) == 0; }

 private:
  std::vector<std::uint32_t> parts_;
};

// A build number: one to nine decimal digits.
std::optional<std::uint32_t> parseBuildNumber(std::string_view text);

}  // namespace murmurel
