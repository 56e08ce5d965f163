#pragma once

// Name tables for enumerations. One constexpr table of {enumerator, "text"} pairs per
// enumeration serves both directions: the text written into a log field, a JSON value or
// a stored file, and the enumerator read back from it. With a single table the two
// directions cannot drift apart.
//
//   inline constexpr auto kPowerModeNames = std::to_array<EnumName<PowerMode>>({
//       {PowerMode::defaultMode, "default"},
//       {PowerMode::email, "email"},
//   });
//   static_assert(coversDenseEnumeration(kPowerModeNames));
//
// A table's entry may carry more than the name (a user text beside a code, say): any
// struct with an enumeration member `value` and a text member `name` will do.

#include <array>
#include <concepts>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace murmurel {

template <typename E>
  requires std::is_enum_v<E>
struct EnumName {
  E value;
  std::string_view name;
};

template <typename Entry>
concept EnumNameEntry = std::is_enum_v<std::remove_cvref_t<decltype(std::declval<const Entry&>().value)>> &&
                        std::convertible_to<decltype(std::declval<const Entry&>().name), std::string_view>;

template <EnumNameEntry Entry>
using EnumOfEntry = std::remove_cvref_t<decltype(std::declval<const Entry&>().value)>;

// The entry of `value`, or nullptr when the table has none (only a value cast from an
// out-of-range number has none in a complete table).
template <EnumNameEntry Entry, std::size_t N>
constexpr const Entry* findEnumEntry(const std::array<Entry, N>& table, EnumOfEntry<Entry> value) {
  for (const Entry& entry : table) {
    if (entry.value == value) return &entry;
  }
  return nullptr;
}

// The text of `value`; `fallback` (empty unless given) when the table has no entry for it.
template <EnumNameEntry Entry, std::size_t N>
constexpr std::string_view nameOf(const std::array<Entry, N>& table, EnumOfEntry<Entry> value,
                                  std::string_view fallback = {}) {
  const Entry* entry = findEnumEntry(table, value);
  return entry != nullptr ? std::string_view(entry->name) : fallback;
}

// The enumerator whose text is exactly `text` (case-sensitive, no trimming); any other
// text has no value.
template <EnumNameEntry Entry, std::size_t N>
constexpr std::optional<EnumOfEntry<Entry>> enumFromName(const std::array<Entry, N>& table, std::string_view text) {
  for (const Entry& entry : table) {
    if (std::string_view(entry.name) == text) return entry.value;
  }
  return std::nullopt;
}

// No enumerator twice, no text twice, no empty text. Enough for an enumeration whose
// values are not 0, 1, 2, ...; a dense one is better checked by coversDenseEnumeration.
template <EnumNameEntry Entry, std::size_t N>
constexpr bool hasDistinctEntries(const std::array<Entry, N>& table) {
  for (std::size_t i = 0; i < N; ++i) {
    if (std::string_view(table[i].name).empty()) return false;
    for (std::size_t j = i + 1; j < N; ++j) {
      if (table[i].value == table[j].value) return false;
      if (std::string_view(table[i].name) == std::string_view(table[j].name)) return false;
    }
  }
  return true;
}

namespace enum_names_detail {

// GCC and Clang spell a template's value argument in the function's signature: a named
// enumerator by its qualified name ("murmurel::PowerMode::email"), any other value as
// a cast ("(murmurel::PowerMode)2").
template <auto V>
constexpr std::string_view spelledArgument() {
#if defined(__GNUC__) || defined(__clang__)
  constexpr std::string_view signature = __PRETTY_FUNCTION__;
  constexpr std::string_view marker = "V = ";
  constexpr std::size_t start = signature.find(marker);
  if constexpr (start == std::string_view::npos) {
    return {};
  } else {
    constexpr std::string_view rest = signature.substr(start + marker.size());
    return rest.substr(0, rest.find_first_of(";]"));
  }
#else
  return {};
#endif
}

}  // namespace enum_names_detail

// The identifier of the enumerator `V` ("email" for PowerMode::email); empty when `V`
// names no enumerator, and on a compiler that does not spell it.
template <auto V>
  requires std::is_enum_v<decltype(V)>
constexpr std::string_view enumeratorIdentifier() {
  constexpr std::string_view spelled = enum_names_detail::spelledArgument<V>();
  if (spelled.empty() || spelled.front() == '(') return {};
  const std::size_t scope = spelled.rfind("::");
  return scope == std::string_view::npos ? spelled : spelled.substr(scope + 2);
}

// Whether `V` is one of its enumeration's named enumerators. False on a compiler that
// does not spell it, so that the completeness check below never fails for want of the
// compiler's help (it then checks less).
template <auto V>
  requires std::is_enum_v<decltype(V)>
constexpr bool isNamedEnumerator() {
  return !enumeratorIdentifier<V>().empty();
}

// The table of an enumeration whose enumerators are 0, 1, ..., N-1 names each of them
// exactly once: every value 0..N-1 appears once, N is no enumerator (so none was added
// after the table was written; checked where the compiler spells enumerators, GCC and
// Clang), and the texts are distinct and not empty.
template <EnumNameEntry Entry, std::size_t N>
constexpr bool coversDenseEnumeration(const std::array<Entry, N>& table) {
  using E = EnumOfEntry<Entry>;
  using Underlying = std::underlying_type_t<E>;
  if (!hasDistinctEntries(table)) return false;
  // N distinct values, each in 0..N-1: every value of the range once.
  for (const Entry& entry : table) {
    const auto raw = static_cast<Underlying>(entry.value);
    if constexpr (std::is_signed_v<Underlying>) {
      if (raw < 0) return false;
    }
    if (static_cast<std::size_t>(raw) >= N) return false;
  }
  if constexpr (N <= static_cast<std::size_t>(std::numeric_limits<Underlying>::max())) {
    if (isNamedEnumerator<static_cast<E>(N)>()) return false;
  }
  return true;
}

}  // namespace murmurel
