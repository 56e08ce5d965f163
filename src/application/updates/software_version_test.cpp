/*
 * Checks that versions compare by their numeric parts and that malformed version and build texts
 * are refused.
 */
#include "application/updates/software_version.h"

#include <gtest/gtest.h>

namespace murmurel {
namespace {

TEST(SoftwareVersion, OrdersReleasesByTheirNumbersNotTheirText) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  const Case cases[] = {
      {"0.1.0", "0.2.0"}, {"0.9.0", "0.10.0"}, {"1.2", "1.2.1"}, {"1.99.99", "2"},
      {"0.1.0", "0.1.0.1"}, {"999999999", "999999999.0.0.1"},
  };
  for (const Case& testCase : cases) {
    const auto lower = SoftwareVersion::parse(testCase.lower);
    const auto higher = SoftwareVersion::parse(testCase.higher);
    ASSERT_TRUE(lower && higher) << testCase.lower << " " << testCase.higher;
    EXPECT_LT(*lower, *higher) << testCase.lower << " < " << testCase.higher;
    EXPECT_GT(*higher, *lower);
  }
  EXPECT_EQ(*SoftwareVersion::parse("1.2"), *SoftwareVersion::parse("1.2.0.0"));
  // Leading zeros are only digits: "01" parses as 1.
  EXPECT_EQ(*SoftwareVersion::parse("01.2"), *SoftwareVersion::parse("1.2"));
}

TEST(SoftwareVersion, RefusesWhatIsNotAVersion) {
  for (const char* text : {"", ".", "1.", ".1", "1..2", "v1.2", "1.2-beta", "1.2.3.4.5", "-1", "+1", "1.2 ",
                           " 1.2", "1,2", "1000000000", "1.0x10", "١.٢"}) {
    EXPECT_FALSE(SoftwareVersion::parse(text).has_value()) << '"' << text << '"';
  }
  EXPECT_EQ(parseBuildNumber("7"), 7u);
  // "1234567890" is refused for its ten digits, not for its value.
  for (const char* text : {"", "7a", "-7", "1.0", "1234567890"}) {
    EXPECT_FALSE(parseBuildNumber(text).has_value()) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace murmurel
