// The few wall-clock texts the system prints, each as Go formats its layout; English names.
#pragma once

#include <string>
#include <string_view>

#include "base/tz/location.h"

namespace pelmor::tz {

// "Mon" for 1 ... "Sun" for 0 (Go's time.Weekday numbering).
std::string_view WeekdayAbbreviation(int weekday);
// "Jan" for 1 ... "Dec" for 12.
std::string_view MonthAbbreviation(int month);

// "15:04": "07:40".
std::string FormatClock(const CivilTime& t);
// "15:04:05": "07:40:09".
std::string FormatClockSeconds(const CivilTime& t);
// "2006-01-02": "2024-03-05".
std::string FormatDate(const CivilTime& t);
// "2 Jan": "5 Mar".
std::string FormatDayMonth(const CivilTime& t);
// "Mon 2 Jan": "Tue 5 Mar".
std::string FormatWeekdayDayMonth(const CivilTime& t);
// "Mon 2 Jan 15:04": "Tue 3 Mar 22:15".
std::string FormatWeekdayDayMonthClock(const CivilTime& t);

}  // namespace pelmor::tz
