/*
 * Checks random generation, parsing in either case, upper-case writing and the string helpers
 * against a form check that takes only upper-case hex with hyphens in place.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace murmurel {
namespace {

// Lower case fails this check, so passing it also shows that toString writes upper case.
bool isUpperHexOrHyphenForm(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

TEST(Uuid, RandomIsVersion4VariantRfcAndWrittenInUpperCase) {
  std::set<Uuid> seen;
  for (int i = 0; i < 100; ++i) {
    const Uuid uuid = Uuid::random();
    // The high nibble of byte 6 holds the version, 4, and the top two bits of byte 8 hold the
    // variant, binary 10.
    EXPECT_EQ(uuid.bytes[6] >> 4, 4);
    EXPECT_EQ(uuid.bytes[8] >> 6, 2);
    const std::string text = uuid.toString();
    EXPECT_TRUE(isUpperHexOrHyphenForm(text)) << text;
    // Writing a UUID and parsing the text back gives the same bytes.
    EXPECT_EQ(Uuid::parse(text), uuid);
    seen.insert(uuid);
  }
  // A hundred distinct values; std::set orders them by the defaulted operator<=>.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, ParsesEitherCaseToTheSameBytesAndWritesUpperCase) {
  const auto lower = Uuid::parse("0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3");
  const auto upper = Uuid::parse("0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3");
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, *upper);
  // The first digit pair becomes byte 0 and the last pair byte 15.
  EXPECT_EQ(lower->bytes[0], 0x0A);
  EXPECT_EQ(lower->bytes[15], 0xF3);
  EXPECT_EQ(lower->toString(), "0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3");
}

TEST(Uuid, RefusesAnythingButTheHyphenatedForm) {
  const std::string_view cases[] = {
      "",
      "0A1B2C3D4E5F6A7B8C9DAEBFC0D1E2F3",       // no hyphens
      "{0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3}",  // braces
      "0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F",     // short
      "0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F30",   // long
      "0A1B2C3D4-E5F-6A7B-8C9D-AEBFC0D1E2F3",    // hyphen misplaced
      "0A1B2C3G-4E5F-6A7B-8C9D-AEBFC0D1E2F3",    // not hex
      "0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F ",    // trailing space
      " A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3",    // leading space
      "+A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3",
  };
  // Each case breaks one rule of the form: its length, a hyphen's place or a hex digit.
  for (std::string_view text : cases) EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
}

TEST(Uuid, StringHelpersGiveFreshIds) {
  const std::string full = makeUuidString();
  EXPECT_TRUE(isUpperHexOrHyphenForm(full)) << full;
  const std::string shortId = makeShortId();
  EXPECT_EQ(shortId.size(), 8u);
  EXPECT_EQ(shortId.find_first_not_of("0123456789ABCDEF"), std::string::npos) << shortId;
  // Two calls give different strings.
  EXPECT_NE(makeUuidString(), full);
}

}  // namespace
}  // namespace murmurel
