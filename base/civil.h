// Proleptic Gregorian calendar arithmetic on whole days and seconds, for any year.
#pragma once

#include <cstdint>

namespace pelmor::base::civil {

inline constexpr int64_t kSecondsPerDay = 86400;

// Floor division and its remainder, which is never negative.
constexpr int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}
constexpr int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

constexpr bool isLeap(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Days from 1970-01-01 to year-month-day (month 1-12, day 1-31).
constexpr int64_t daysFromCivil(int64_t year, int month, int day) {
  // March-based years put the leap day last (the known algorithm of H. Hinnant).
  year -= month <= 2;
  int64_t era = floorDiv(year, 400);
  int64_t year_of_era = year - era * 400;
  int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

struct CivilDate {
  int64_t year;
  int month;
  int day;
};

constexpr CivilDate civilFromDays(int64_t days) {
  days += 719468;
  int64_t era = floorDiv(days, 146097);
  int64_t day_of_era = days - era * 146097;
  int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  int64_t mp = (5 * day_of_year + 2) / 153;
  int day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {year_of_era + era * 400 + (month <= 2), month, day};
}

// 0 for Sunday; 1970-01-01 was a Thursday.
constexpr int weekdayFromDays(int64_t days) { return static_cast<int>(floorMod(days + 4, 7)); }

}  // namespace pelmor::base::civil
