/*
 * Groups history entries into local calendar days and formats their dates and times with ICU.
 * groupHistoryByDay reads the host time zone afresh on each call and files each entry's position
 * under a day number derived from that zone's offset. It then walks the days from the highest
 * number down, sorts each day newest first, and titles it "Today", "Yesterday" or the medium date
 * from HistoryDateFormatting. HistoryDateFormatting builds its two ICU formatters once in the
 * constructor and hands them the host zone again before every format call.
 */
#include "ui/settings/history_day_groups.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>

#include "session/history_manager.h"

namespace murmurel {
namespace {

// Dividing local milliseconds by this gives a day number. Because the zone offset is added first,
// DST changes need no calendar arithmetic.
constexpr std::int64_t kMillisecondsPerDay = 24 * 60 * 60 * 1000;

UDate toUDate(SystemTime time) {
  // ICU's UDate is milliseconds since the epoch held in a double. duration_cast truncates anything
  // finer than a millisecond.
  return static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

SystemTime fromUDate(UDate date) {
  // llround takes the nearest whole millisecond before the value becomes a SystemTime again.
  return SystemTime(std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(date))));
}

icu::Locale localeFor(const std::string& localeId) {
  // An empty id selects ICU's default locale.
  return localeId.empty() ? icu::Locale::getDefault() : icu::Locale(localeId.c_str());
}

// The zone of TZ (or the system's) as it is now, not as ICU cached it at first use.
std::unique_ptr<icu::TimeZone> currentTimeZone() { return std::unique_ptr<icu::TimeZone>(icu::TimeZone::detectHostTimeZone()); }

// The local calendar day of `date` in `zone`, counted from 1970-01-01; one lookup of the
// zone's offset instead of a whole calendar computation, for long lists.
std::int64_t localDay(const icu::TimeZone& zone, UDate date) {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t raw = 0;
  std::int32_t dst = 0;
  zone.getOffset(date, false, raw, dst, status);
  // If the offset lookup fails, the instant is taken as UTC.
  if (U_FAILURE(status)) raw = dst = 0;
  // Worked example: 2026-03-01T23:01Z in Berlin adds a raw offset of 3,600,000 ms and 0 DST. That
  // gives 00:01 local on March 2.
  const auto local = static_cast<std::int64_t>(std::floor(date)) + raw + dst;
  // This is floor division, so instants before the epoch land on the previous day. For local = -1
  // ms: (-1 - 86,400,000 + 1) / 86,400,000 = -1, which is 1969-12-31. Plain truncation would give
  // day 0.
  return local >= 0 ? local / kMillisecondsPerDay : (local - kMillisecondsPerDay + 1) / kMillisecondsPerDay;
}

// The first moment of the local day that holds `date`.
SystemTime startOfDay(icu::Calendar& calendar, UDate date) {
  UErrorCode status = U_ZERO_ERROR;
  // setTime replaces whatever the previous group left in the shared calendar, so one calendar can
  // serve every group.
  calendar.setTime(date, status);
  calendar.set(UCAL_HOUR_OF_DAY, 0);
  calendar.set(UCAL_MINUTE, 0);
  calendar.set(UCAL_SECOND, 0);
  calendar.set(UCAL_MILLISECOND, 0);
  // getTime recomputes the instant from the zeroed fields, in the calendar's own zone.
  const UDate start = calendar.getTime(status);
  return U_FAILURE(status) ? fromUDate(date) : fromUDate(start);
}

std::string format(icu::DateFormat* formatter, SystemTime time) {
  // With no formatter, the text falls back to ISO 8601 with seconds.
  if (formatter == nullptr) return formatIso8601Seconds(time);
  // The formatter takes ownership of a freshly detected zone. A TZ change made after construction
  // therefore shows up in the very next string.
  formatter->adoptTimeZone(icu::TimeZone::detectHostTimeZone());
  icu::UnicodeString text;
  formatter->format(toUDate(time), text);
  std::string utf8;
  // toUTF8String appends into utf8 and returns a reference to it, which is copied out as the
  // result.
  return text.toUTF8String(utf8);
}

}  // namespace

HistoryDateFormatting::HistoryDateFormatting(const std::string& localeId) {
  const icu::Locale locale = localeFor(localeId);
  // The medium date titles older days. The short time below labels each row.
  date_.reset(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, locale));
  time_.reset(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
}

HistoryDateFormatting::~HistoryDateFormatting() = default;

std::string HistoryDateFormatting::mediumDate(SystemTime time) const { return format(date_.get(), time); }

std::string HistoryDateFormatting::shortTime(SystemTime time) const { return format(time_.get(), time); }

std::vector<HistoryDayGroup> groupHistoryByDay(const std::vector<HistoryEntry>& entries, SystemTime now,
                                               const HistoryDateFormatting& formatting) {
  // The zone is read once per grouping, so every entry and "today" are judged in the same zone.
  const std::unique_ptr<icu::TimeZone> zone = currentTimeZone();
  UErrorCode status = U_ZERO_ERROR;
  // createInstance adopts the zone it is given, so the calendar gets its own clone. The status is
  // checked per group below.
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(zone->clone(), status));

  // Positions by day, each day's in stored order.
  std::map<std::int64_t, std::vector<std::size_t>> days;
  // The map keeps day numbers ascending. Positions within a day are pushed in stored order.
  for (std::size_t i = 0; i < entries.size(); ++i) days[localDay(*zone, toUDate(entries[i].timestamp))].push_back(i);

  const std::int64_t today = localDay(*zone, toUDate(now));
  std::vector<HistoryDayGroup> groups;
  groups.reserve(days.size());
  // Walking the map in reverse puts the newest day first.
  for (auto day = days.rbegin(); day != days.rend(); ++day) {
    HistoryDayGroup group;
    group.entries = std::move(day->second);
    // stable_sort keeps equal timestamps in their stored order.
    std::stable_sort(group.entries.begin(), group.entries.end(),
                     [&](std::size_t a, std::size_t b) { return entries[a].timestamp > entries[b].timestamp; });
    // After the sort, the front entry is the day's newest, and it supplies both the date and the
    // title.
    const SystemTime first = entries[group.entries.front()].timestamp;
    // If the calendar could not be made, the group's date is the newest timestamp rather than
    // midnight.
    group.date = U_SUCCESS(status) && calendar ? startOfDay(*calendar, toUDate(first)) : first;
    // The titles compare day numbers, not durations. An entry at 00:01 today is "Today", one at
    // 23:59 the day before is "Yesterday", and a day after today gets its medium date.
    if (day->first == today) {
      group.title = "Today";
    } else if (day->first == today - 1) {
      group.title = "Yesterday";
    } else {
      group.title = formatting.mediumDate(first);
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace murmurel
