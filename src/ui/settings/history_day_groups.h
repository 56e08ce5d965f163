#pragma once

// The history's dictations by calendar day, as the History tab lists them: days newest
// first, titled "Today", "Yesterday" or the medium date of the user's locale; inside a
// day the dictations newest first, those stamped alike in their stored order. Free of
// Qt: the days and their titles come from ICU, in the time zone the process has now.

#include <unicode/uversion.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/iso8601.h"

U_NAMESPACE_BEGIN
class DateFormat;
U_NAMESPACE_END

namespace murmurel {

struct HistoryEntry;

struct HistoryDayGroup {
  SystemTime date;     // the start of the day in the user's time zone; the group's identity
  std::string title;   // "Today", "Yesterday" or the medium date
  std::vector<std::size_t> entries;  // positions in the list grouped, newest first

  bool operator==(const HistoryDayGroup&) const = default;
};

// The tab's two formatters, made once: the medium date of a day and the short time of a
// dictation, in one locale. Each use reads the time zone afresh (TZ may change while
// the application runs).
class HistoryDateFormatting {
 public:
  // `localeId` is an ICU locale id ("en_US", "de_DE"); empty: the process's locale.
  explicit HistoryDateFormatting(const std::string& localeId = {});
  ~HistoryDateFormatting();
  HistoryDateFormatting(const HistoryDateFormatting&) = delete;
  HistoryDateFormatting& operator=(const HistoryDateFormatting&) = delete;

  std::string mediumDate(SystemTime time) const;  // "Mar 1, 2026" / "01.03.2026"
  std::string shortTime(SystemTime time) const;   // "2:05 PM" / "14:05"

 private:
  std::unique_ptr<icu::DateFormat> date_;
  std::unique_ptr<icu::DateFormat> time_;
};

// Groups `entries` (the store's list) by the day of their timestamp; `now` decides which
// day is today.
std::vector<HistoryDayGroup> groupHistoryByDay(const std::vector<HistoryEntry>& entries, SystemTime now,
                                               const HistoryDateFormatting& formatting);

}  // namespace murmurel
