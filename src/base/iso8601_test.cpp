/*
 * Checks the ISO 8601 helpers against fixed nanosecond timestamps. It covers truncating formatting
 * at millisecond and second units, strict parsing of both input forms against many malformed or
 * out-of-range strings, round trips through format and parse, and formatting from eight threads at
 * once.
 */
#include "base/iso8601.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace murmurel {
namespace {

// Builds a time point from nanoseconds since the epoch, so every expected value is a plain
// integer.
SystemTime at(std::int64_t nanosSinceEpoch) { return SystemTime{std::chrono::nanoseconds{nanosSinceEpoch}}; }

constexpr std::int64_t kSecond = 1'000'000'000;
// 2026-12-14T05:49:01Z
constexpr std::int64_t kSample = 1'797'227'341LL * kSecond;

TEST(Iso8601, WritesUtcTruncatingToTheUnit) {
  struct Case {
    std::int64_t nanos;
    const char* milliseconds;
    const char* seconds;
  };
  // Each case gives the formatted text at both units; 123'999'999 ns printing as .123 shows that
  // the millisecond form truncates instead of rounding.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z"},
      {kSample + 123'999'999, "2026-12-14T05:49:01.123Z", "2026-12-14T05:49:01Z"},
      {kSample + 999'999'999, "2026-12-14T05:49:01.999Z", "2026-12-14T05:49:01Z"},
      // Leap day and the last instant of a year.
      {951'825'600LL * kSecond, "2000-02-29T12:00:00.000Z", "2000-02-29T12:00:00Z"},
      {1'704'067'199LL * kSecond + 500'000'000, "2023-12-31T23:59:59.500Z", "2023-12-31T23:59:59Z"},
      // Before the epoch truncation goes back in time, not towards zero.
      {-1, "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatIso8601Milliseconds(at(c.nanos)), c.milliseconds);
    EXPECT_EQ(formatIso8601Seconds(at(c.nanos)), c.seconds);
  }
}

TEST(Iso8601, ParsesWholeSecondsStrictly) {
  // An absent expectation means the text must be refused; the 1600 and 9999 dates are well formed
  // but fail the time point's range check.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2026-12-14T05:49:01Z", kSample},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -kSecond},
      {"2000-02-29T12:00:00Z", 951'825'600LL * kSecond},
      {"2026-12-14T05:49:01.123Z", std::nullopt},  // fraction belongs to the other form
      {"2026-12-14T05:49:01", std::nullopt},        // no zone
      {"2026-12-14T05:49:01+00:00", std::nullopt},  // offset form
      {"2026-12-14t05:49:01Z", std::nullopt},
      {"2026-12-14 05:49:01Z", std::nullopt},
      {"2026-12-14T05:49:01z", std::nullopt},
      {"2026-12-14T05:49:01Z ", std::nullopt},
      {"2026-12-14T5:49:01Z", std::nullopt},
      {"2026-13-14T05:49:01Z", std::nullopt},
      {"2026-00-14T05:49:01Z", std::nullopt},
      {"2026-02-29T05:49:01Z", std::nullopt},  // not a leap year
      {"2026-04-31T05:49:01Z", std::nullopt},
      {"2026-12-00T05:49:01Z", std::nullopt},
      {"2026-12-14T24:00:00Z", std::nullopt},
      {"2026-12-14T05:60:01Z", std::nullopt},
      {"2026-12-14T05:49:60Z", std::nullopt},
      {"+026-12-14T05:49:01Z", std::nullopt},
      {"1600-01-01T00:00:00Z", std::nullopt},  // outside what the time point holds
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, nanos] : cases) {
    const auto parsed = parseIso8601Seconds(text);
    if (nanos) {
      ASSERT_TRUE(parsed.has_value()) << text;
      EXPECT_EQ(*parsed, at(*nanos)) << text;
    } else {
      EXPECT_FALSE(parsed.has_value()) << text;
    }
  }
}

TEST(Iso8601, ParsesOneToNineFractionDigits) {
  // Fractions are scaled by their digit count: ".000001" is 1 µs, so 1'000 ns past kSample.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2026-12-14T05:49:01.1Z", kSample + 100'000'000},
      {"2026-12-14T05:49:01.123Z", kSample + 123'000'000},
      {"2026-12-14T05:49:01.000001Z", kSample + 1'000},
      {"2026-12-14T05:49:01.123456789Z", kSample + 123'456'789},
      {"1969-12-31T23:59:59.999Z", -1'000'000},
      {"2026-12-14T05:49:01Z", std::nullopt},  // fraction missing
      {"2026-12-14T05:49:01.Z", std::nullopt},
      {"2026-12-14T05:49:01.1234567890Z", std::nullopt},
      {"2026-12-14T05:49:01.12a Z", std::nullopt},
      {"2026-12-14T05:49:01,123Z", std::nullopt},
      {"2026-12-14T05:49:01.123", std::nullopt},
      {"2026-12-14T05:49:01.-12Z", std::nullopt},
      {"2026-02-30T05:49:01.123Z", std::nullopt},
  };
  for (const auto& [text, nanos] : cases) {
    const auto parsed = parseIso8601Fractional(text);
    if (nanos) {
      ASSERT_TRUE(parsed.has_value()) << text;
      EXPECT_EQ(*parsed, at(*nanos)) << text;
    } else {
      EXPECT_FALSE(parsed.has_value()) << text;
    }
  }
}

TEST(Iso8601, WrittenTextReadsBackAsTheTruncatedTime) {
  // The negative case is one day and 0.123456789 s before the epoch, so flooring to milliseconds
  // gives 1969-12-30T23:59:59.876Z rather than rounding towards zero.
  for (std::int64_t nanos : {kSample + 123'456'789, std::int64_t{-86'400'123'456'789}, std::int64_t{0}}) {
    const SystemTime time = at(nanos);
    EXPECT_EQ(parseIso8601Fractional(formatIso8601Milliseconds(time)), std::chrono::floor<std::chrono::milliseconds>(time));
    EXPECT_EQ(parseIso8601Seconds(formatIso8601Seconds(time)), std::chrono::floor<std::chrono::seconds>(time));
  }
}

TEST(Iso8601, FormatsConsistentlyFromManyThreads) {
  // A shared calendar buffer (gmtime) would let threads see each other's fields.
  std::vector<std::thread> threads;
  // One char per thread, each written only by its own thread, so the flags need no locking;
  // vector<bool> would pack them into shared words.
  std::vector<char> ok(8, 1);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &ok] {
      // Threads start one day apart, so each formats a different date, and a result mixed with
      // another thread's would not match its own expected string.
      const SystemTime time = at(kSample + t * 86'400LL * kSecond);
      const std::string expected = formatIso8601Seconds(time);
      for (int i = 0; i < 2000; ++i) {
        // A mismatch in either direction, formatting or parsing, clears this thread's flag.
        if (formatIso8601Seconds(time) != expected || parseIso8601Seconds(expected) != time) ok[t] = 0;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The streamed index names the thread whose flag was cleared.
  for (int t = 0; t < 8; ++t) EXPECT_TRUE(ok[t]) << t;
}

}  // namespace
}  // namespace murmurel
