/*
 * Formats and parses UTC timestamps in fixed ISO 8601 layouts using only chrono calendar types.
 * Formatting floors the time to milliseconds and to the day, then prints the date and the time of
 * day. Parsing checks exact length and separators, reads fixed-width digit fields, validates the
 * calendar date and range, and adds any fraction as nanoseconds.
 */
#include "base/iso8601.h"

#include <cstdint>
#include <cstdio>

namespace murmurel {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Civil-calendar arithmetic from <chrono> keeps both directions free of gmtime's shared
// buffer and of the time zone.
std::string format(SystemTime time, bool withMilliseconds) {
  const auto ms = floor<milliseconds>(time);
  // Flooring rather than truncating keeps times before the epoch on the earlier day: -1 ns becomes
  // 1969-12-31 with 23:59:59.999 left over, never a negative time of day.
  const auto day = floor<days>(ms);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{ms - day};

  char buffer[48];
  const int year = static_cast<int>(date.year());
  const unsigned month = static_cast<unsigned>(date.month());
  const unsigned dayOfMonth = static_cast<unsigned>(date.day());
  const auto hours = static_cast<int>(clock.hours().count());
  const auto minutes = static_cast<int>(clock.minutes().count());
  const auto secs = static_cast<int>(clock.seconds().count());
  int length;
  if (withMilliseconds) {
    length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", year, month, dayOfMonth, hours,
                           minutes, secs, static_cast<int>(clock.subseconds().count()));
  } else {
    length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", year, month, dayOfMonth, hours,
                           minutes, secs);
  }
  return std::string(buffer, static_cast<std::size_t>(length));
}

// Callers guarantee that at + count lies within text; at most nine digits are read, so value stays
// below 10^9 and fits an int.
bool readDigits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Reads "YYYY-MM-DDTHH:MM:SS" at the start of `text` (which holds at least 19 bytes).
std::optional<SystemTime> parseDateTime(std::string_view text) {
  int year, month, day, hour, minute, second;
  if (!readDigits(text, 0, 4, year) || text[4] != '-' || !readDigits(text, 5, 2, month) || text[7] != '-' ||
      !readDigits(text, 8, 2, day) || text[10] != 'T' || !readDigits(text, 11, 2, hour) || text[13] != ':' ||
      !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  // The time point counts nanoseconds in 64 bits (years 1677 to 2262); refuse what it
  // cannot hold instead of overflowing. One second of margin leaves room for a fraction.
  const std::int64_t total = std::chrono::sys_days{date}.time_since_epoch().count() * std::int64_t{86400} +
                             hour * 3600 + minute * 60 + second;
  // For example, 9999-12-31 and 1600-01-01 both parse as valid dates but fall outside ±limit and
  // are refused here.
  const auto limit = floor<seconds>(SystemTime::duration::max()).count() - 1;
  if (total > limit || total < -limit) return std::nullopt;
  return SystemTime{seconds{total}};
}

}  // namespace

std::string formatIso8601Milliseconds(SystemTime time) { return format(time, true); }

std::string formatIso8601Seconds(SystemTime time) { return format(time, false); }

std::optional<SystemTime> parseIso8601Seconds(std::string_view text) {
  // Exactly 20 bytes means every index parseDateTime reads exists.
  if (text.size() != 20 || text[19] != 'Z') return std::nullopt;
  return parseDateTime(text);
}

std::optional<SystemTime> parseIso8601Fractional(std::string_view text) {
  // "YYYY-MM-DDTHH:MM:SS" "." 1-9 digits "Z"
  if (text.size() < 22 || text.size() > 30 || text[19] != '.' || text.back() != 'Z') return std::nullopt;
  // Sizes 22 to 30 leave 1 to 9 fraction digits between the '.' at index 19 and the final 'Z'.
  const std::size_t digits = text.size() - 21;
  int fraction;
  if (!readDigits(text, 20, digits, fraction)) return std::nullopt;
  auto time = parseDateTime(text);
  if (!time) return std::nullopt;
  std::int64_t nanos = fraction;
  // Scales the fraction to nanoseconds by its digit count: ".123Z" gives digits 3 and 123 × 10^6 =
  // 123000000 ns. Because the fraction is added to a floored second, 1969-12-31T23:59:59.999Z
  // gives -1 ms.
  for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  return *time + nanoseconds{nanos};
}

}  // namespace murmurel
