// Clock times as the household reads them on the cards, in its own zone.
#pragma once

#include <string>

#include "base/time.h"
#include "base/tz/location.h"

namespace pelmor::dashboard {

// "9 Mar 07:30": the day without a leading zero, the English month, the 24-hour clock.
std::string DayClockWords(base::Time t, const tz::Location& zone);

// "07:30".
std::string ClockWords(base::Time t, const tz::Location& zone);

// "Tue 5 Mar, 02:14".
std::string WeekdayClockWords(base::Time t, const tz::Location& zone);

// "Fri 12 Apr".
std::string WeekdayWords(base::Time t, const tz::Location& zone);

}  // namespace pelmor::dashboard
