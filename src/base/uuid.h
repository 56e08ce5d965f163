#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murmurel {

// A 128-bit UUID. Text form: 36 characters, groups of 8-4-4-4-12 hex digits,
// upper case when written; parsing accepts either case.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid random();  // version 4
  static std::optional<Uuid> parse(std::string_view text);
  std::string toString() const;  // upper case

  auto operator<=>(const Uuid&) const = default;
};

// A fresh UUID's upper-case string.
std::string makeUuidString();
// The first 8 characters of a fresh UUID string: session, run and request ids.
std::string makeShortId();

}  // namespace murmurel
