/*
 * Tests the name-table helpers in both directions: lookups, texts and values that have no entry,
 * and entries that carry extra fields. It also tests the compile-time checks that reject an
 * incomplete or repeated table. Several of these facts are checked both by static_assert and at
 * run time, since the helpers are constexpr.
 */
#include "base/enum_names.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace murmurel {
namespace {

enum class Weather { sunny, partlyCloudy, rain };

// The texts differ from the enumerator identifiers ("partly_cloudy" for partlyCloudy), so the
// lookups use the table and never the identifier.
constexpr auto kWeatherNames = std::to_array<EnumName<Weather>>({
    {Weather::sunny, "sunny"},
    {Weather::partlyCloudy, "partly_cloudy"},
    {Weather::rain, "rain"},
});
static_assert(coversDenseEnumeration(kWeatherNames));
static_assert(nameOf(kWeatherNames, Weather::partlyCloudy) == "partly_cloudy");
// enumFromName answers an optional, which compares equal to a plain Weather when it holds that
// value.
static_assert(enumFromName(kWeatherNames, "rain") == Weather::rain);

TEST(EnumNames, LooksUpBothWays) {
  const struct {
    Weather value;
    std::string_view name;
  } cases[] = {
      {Weather::sunny, "sunny"},
      {Weather::partlyCloudy, "partly_cloudy"},
      {Weather::rain, "rain"},
  };
  for (const auto& [value, name] : cases) {
    EXPECT_EQ(nameOf(kWeatherNames, value), name);
    EXPECT_EQ(enumFromName(kWeatherNames, name), value) << name;
  }
}

TEST(EnumNames, OnlyTheExactTextHasAValue) {
  // Covers case, padding, prefixes, extensions, and the identifier spelling, which is not the
  // table's text.
  for (std::string_view text : {"", "Sunny", "SUNNY", "sunny ", " sunny", "sun", "sunnyx", "partlyCloudy"}) {
    EXPECT_EQ(enumFromName(kWeatherNames, text), std::nullopt) << "'" << text << "'";
  }
  // A text with an embedded NUL is not its prefix.
  EXPECT_EQ(enumFromName(kWeatherNames, std::string_view("rain\0x", 6)), std::nullopt);
}

TEST(EnumNames, AValueOutsideTheTableHasNoText) {
  // A value of 3 is just past rain (2), so the table has no entry for it; the fallback text is
  // empty unless one is given.
  EXPECT_EQ(nameOf(kWeatherNames, static_cast<Weather>(3)), "");
  EXPECT_EQ(nameOf(kWeatherNames, static_cast<Weather>(3), "unknown"), "unknown");
  EXPECT_EQ(nameOf(kWeatherNames, Weather::rain, "unknown"), "rain");
  EXPECT_EQ(findEnumEntry(kWeatherNames, static_cast<Weather>(-1)), nullptr);
}

// An entry may carry more than its name.
enum class Fault : std::uint8_t { none, disk };

// The struct fits EnumNameEntry through its `value` and `name` members; the helpers ignore
// `description`.
struct FaultText {
  Fault value;
  std::string_view name;
  std::string_view description;
};

constexpr std::array<FaultText, 2> kFaultTexts{{
    {Fault::none, "none", "Nothing went wrong."},
    {Fault::disk, "disk", "The disk failed."},
}};
// The underlying type's maximum is 255, so the check that 2 is no enumerator does run here.
static_assert(coversDenseEnumeration(kFaultTexts));

TEST(EnumNames, EntriesMayCarryMoreThanTheName) {
  EXPECT_EQ(nameOf(kFaultTexts, Fault::disk), "disk");
  ASSERT_NE(findEnumEntry(kFaultTexts, Fault::disk), nullptr);
  EXPECT_EQ(findEnumEntry(kFaultTexts, Fault::disk)->description, "The disk failed.");
  EXPECT_EQ(enumFromName(kFaultTexts, "none"), Fault::none);
}

// What the completeness check must reject, each table beside a complete one of the same
// enumeration.
enum class Four : std::int8_t { a, b, c, d };
enum class Negative { minusOne = -1, zero };

constexpr auto kFourComplete = std::to_array<EnumName<Four>>({
    {Four::c, "c"}, {Four::a, "a"}, {Four::d, "d"}, {Four::b, "b"},  // order does not matter
});
// The values are 0, 1 and 3 with N = 3; since 3 >= 3, the range check rejects the table.
constexpr auto kFourWithoutMiddle = std::to_array<EnumName<Four>>({
    {Four::a, "a"}, {Four::b, "b"}, {Four::d, "d"},
});
// Written before `d` was added: dense over its own size, but one enumerator short.
constexpr auto kFourWithoutLast = std::to_array<EnumName<Four>>({
    {Four::a, "a"}, {Four::b, "b"}, {Four::c, "c"},
});
// The repeated value b fails hasDistinctEntries before any range check runs.
constexpr auto kFourValueTwice = std::to_array<EnumName<Four>>({
    {Four::a, "a"}, {Four::b, "b"}, {Four::b, "c"}, {Four::d, "d"},
});
constexpr auto kFourNameTwice = std::to_array<EnumName<Four>>({
    {Four::a, "a"}, {Four::b, "b"}, {Four::c, "b"}, {Four::d, "d"},
});
constexpr auto kFourEmptyName = std::to_array<EnumName<Four>>({
    {Four::a, "a"}, {Four::b, ""}, {Four::c, "c"}, {Four::d, "d"},
});
// 7 is not below the table's size of 4, so it is out of range.
constexpr auto kFourOutOfRange = std::to_array<EnumName<Four>>({
    {Four::a, "a"}, {Four::b, "b"}, {Four::c, "c"}, {static_cast<Four>(7), "seven"},
});
// Both values are distinct, but -1 fails the check that rejects negative values of a signed
// underlying type.
constexpr auto kNegativeComplete = std::to_array<EnumName<Negative>>({
    {Negative::minusOne, "minusOne"}, {Negative::zero, "zero"},
});

// kFourWithoutLast passes the distinctness and range checks (values 0..2 for N = 3); only the
// finding that Four value 3 is a named enumerator, d, rejects it.
TEST(EnumNames, CompletenessCheckRejectsAMissingOrRepeatedEntry) {
  const struct {
    const char* table;
    bool covers;
    bool expected;
  } cases[] = {
      {"complete", coversDenseEnumeration(kFourComplete), true},
      {"middle enumerator missing", coversDenseEnumeration(kFourWithoutMiddle), false},
      {"last enumerator missing", coversDenseEnumeration(kFourWithoutLast), false},
      {"enumerator twice", coversDenseEnumeration(kFourValueTwice), false},
      {"name twice", coversDenseEnumeration(kFourNameTwice), false},
      {"empty name", coversDenseEnumeration(kFourEmptyName), false},
      {"value outside the enumeration", coversDenseEnumeration(kFourOutOfRange), false},
      {"enumeration not dense from zero", coversDenseEnumeration(kNegativeComplete), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.covers, c.expected) << c.table;
  static_assert(coversDenseEnumeration(kFourComplete) && !coversDenseEnumeration(kFourWithoutLast));
}

// Only repeats and empty texts count here, so a table that is not dense, or one that is short,
// still passes.
TEST(EnumNames, DistinctEntriesCheckForAnEnumerationThatIsNotDense) {
  EXPECT_TRUE(hasDistinctEntries(kNegativeComplete));
  EXPECT_TRUE(hasDistinctEntries(kFourWithoutLast));
  EXPECT_FALSE(hasDistinctEntries(kFourValueTwice));
  EXPECT_FALSE(hasDistinctEntries(kFourNameTwice));
  EXPECT_FALSE(hasDistinctEntries(kFourEmptyName));
}

TEST(EnumNames, EnumeratorIdentifiers) {
  EXPECT_EQ(enumeratorIdentifier<Weather::partlyCloudy>(), "partlyCloudy");
  EXPECT_EQ(enumeratorIdentifier<Four::d>(), "d");
  EXPECT_EQ(enumeratorIdentifier<Negative::minusOne>(), "minusOne");
  // Four value 4 is spelled as a cast starting with '(', which answers an empty identifier.
  EXPECT_EQ(enumeratorIdentifier<static_cast<Four>(4)>(), "");
  EXPECT_EQ(enumeratorIdentifier<static_cast<Weather>(-2)>(), "");
  EXPECT_TRUE(isNamedEnumerator<Fault::disk>());
  EXPECT_FALSE(isNamedEnumerator<static_cast<Fault>(2)>());
}

}  // namespace
}  // namespace murmurel
