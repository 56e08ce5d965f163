/*
 * Checks day grouping and time formatting under fixed TZ values. Each test sets TZ through
 * ScopedTimeZone before building a HistoryDateFormatting and calling groupHistoryByDay. The helper
 * shown turns the returned positions back into each group's title and the texts it lists, so
 * expectations read as the user would see the tab.
 */
#include "ui/settings/history_day_groups.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/history_manager.h"

namespace murmurel {
namespace {

using ::testing::ElementsAre;

// Sets TZ for one test and puts it back.
class ScopedTimeZone {
 public:
  // tzset makes the C library pick up the new TZ. The old value is saved first so the destructor
  // can restore it.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // If TZ was unset before, it is unset again rather than left as an empty string.
  ~ScopedTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Copying is disabled so the environment is restored exactly once.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The result is dereferenced without a check, so every literal passed here must parse.
SystemTime at(const char* iso) { return *parseIso8601Seconds(iso); }

// text and rawText are equal, since these tests never look at the polished/raw split.
HistoryEntry entry(const char* iso, const std::string& text) {
  HistoryEntry e;
  e.timestamp = at(iso);
  e.text = text;
  e.rawText = text;
  return e;
}

// Holds one group as displayed, its title and its texts in order. The defaulted == lets
// ElementsAre compare whole groups.
struct Shown {
  std::string title;
  std::vector<std::string> texts;
  bool operator==(const Shown&) const = default;
};

// gtest uses this to print a mismatching group.
std::ostream& operator<<(std::ostream& out, const Shown& shown) {
  out << shown.title << ":";
  for (const std::string& text : shown.texts) out << " " << text;
  return out;
}

// Maps each group's positions back into the entries list to collect the texts.
std::vector<Shown> shown(const std::vector<HistoryEntry>& entries, SystemTime now, const std::string& locale) {
  const HistoryDateFormatting formatting(locale);
  std::vector<Shown> result;
  for (const HistoryDayGroup& group : groupHistoryByDay(entries, now, formatting)) {
    Shown s{group.title, {}};
    for (std::size_t i : group.entries) s.texts.push_back(entries[i].text);
    result.push_back(s);
  }
  return result;
}

// Berlin is UTC+1 in March: local midnight between the 1st and the 2nd is 23:00 UTC.
TEST(HistoryDayGroups, SplitsAtLocalMidnightAndTitlesTheDaysInTheLocale) {
  // With now at 2026-03-03 in Berlin, the 2nd is "Yesterday". The entries 23:01Z and 22:59Z fall
  // on the 2nd and the 1st respectively.
  ScopedTimeZone zone("Europe/Berlin");
  const std::vector<HistoryEntry> entries = {
      entry("2026-03-03T08:00:00Z", "today"),
      entry("2026-03-01T23:01:00Z", "00:01 on the 2nd"),
      entry("2026-03-01T22:59:00Z", "23:59 on the 1st"),
      entry("2026-02-20T10:00:00Z", "weeks ago"),
  };
  const SystemTime now = at("2026-03-03T12:00:00Z");
  EXPECT_THAT(shown(entries, now, "en_US"),
              ElementsAre(Shown{"Today", {"today"}}, Shown{"Yesterday", {"00:01 on the 2nd"}},
                          Shown{"Mar 1, 2026", {"23:59 on the 1st"}}, Shown{"Feb 20, 2026", {"weeks ago"}}));
  // Only the date titles follow the locale; "Today" and "Yesterday" stay English.
  EXPECT_THAT(shown(entries, now, "de_DE"),
              ElementsAre(Shown{"Today", {"today"}}, Shown{"Yesterday", {"00:01 on the 2nd"}},
                          Shown{"01.03.2026", {"23:59 on the 1st"}}, Shown{"20.02.2026", {"weeks ago"}}));
}

// The same instants seen from another zone fall on other days: the zone is read at each
// grouping, not once per process.
TEST(HistoryDayGroups, FollowsTheTimeZoneInForceWhenGrouping) {
  // "late" is 03:00Z on the 2nd and "early" is 20:00Z on the 1st. Now is noon UTC on the 2nd.
  const std::vector<HistoryEntry> entries = {entry("2026-03-02T03:00:00Z", "late"), entry("2026-03-01T20:00:00Z", "early")};
  const SystemTime now = at("2026-03-02T12:00:00Z");
  {
    ScopedTimeZone zone("UTC");
    EXPECT_THAT(shown(entries, now, "en_US"),
                ElementsAre(Shown{"Today", {"late"}}, Shown{"Yesterday", {"early"}}));
  }
  {
    // In New York, "late" is 22:00 and "early" 15:00 on the 1st. Now is 07:00 on the 2nd, so both
    // belong to yesterday.
    ScopedTimeZone zone("America/New_York");  // UTC-5: both on the 1st, which is yesterday
    EXPECT_THAT(shown(entries, now, "en_US"), ElementsAre(Shown{"Yesterday", {"late", "early"}}));
  }
}

TEST(HistoryDayGroups, OrdersDaysAndEntriesNewestFirstKeepingTheStoredOrderOfEqualTimes) {
  ScopedTimeZone zone("UTC");
  // Not in time order, as a hand-edited or older file may be.
  const std::vector<HistoryEntry> entries = {
      entry("2026-03-01T09:00:00Z", "first day, early"),  entry("2026-03-02T10:00:00Z", "second day, same A"),
      entry("2026-03-01T18:00:00Z", "first day, late"),   entry("2026-03-02T10:00:00Z", "second day, same B"),
      entry("2026-03-02T11:00:00Z", "second day, latest"),
  };
  // Now is March 10, so neither day is "Today" or "Yesterday". "same A" precedes "same B" only
  // because of the stored order.
  EXPECT_THAT(shown(entries, at("2026-03-10T12:00:00Z"), "en_US"),
              ElementsAre(Shown{"Mar 2, 2026", {"second day, latest", "second day, same A", "second day, same B"}},
                          Shown{"Mar 1, 2026", {"first day, late", "first day, early"}}));
}

TEST(HistoryDayGroups, AGroupIsIdentifiedByTheStartOfItsLocalDay) {
  ScopedTimeZone zone("Europe/Berlin");
  // 15:30Z is 16:30 in Berlin on March 1.
  const std::vector<HistoryEntry> entries = {entry("2026-03-01T15:30:00Z", "a")};
  const HistoryDateFormatting formatting("en_US");
  const std::vector<HistoryDayGroup> groups = groupHistoryByDay(entries, at("2026-03-05T00:00:00Z"), formatting);
  ASSERT_EQ(groups.size(), 1u);
  // Local midnight of March 1 in Berlin (UTC+1) is 23:00Z on February 28.
  EXPECT_EQ(groups[0].date, at("2026-02-28T23:00:00Z"));
}

TEST(HistoryDayGroups, TheShortTimeFollowsTheLocale) {
  ScopedTimeZone zone("Europe/Berlin");
  // 13:05Z is 14:05 in Berlin, shown in 24-hour form for de_DE and 12-hour form for en_US.
  const SystemTime time = at("2026-03-01T13:05:00Z");
  EXPECT_EQ(HistoryDateFormatting("de_DE").shortTime(time), "14:05");
  // ICU puts a narrow no-break space before the day period.
  EXPECT_EQ(HistoryDateFormatting("en_US").shortTime(time), "2:05\u202FPM");
}

}  // namespace
}  // namespace murmurel
