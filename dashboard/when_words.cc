/*
 * Turns a moment into the short texts of the cards, by taking its civil time in the given zone and
 * formatting the fields. The names come from fixed English tables, so the process locale has no
 * say.
 */
#include "dashboard/when_words.h"

#include <fmt/format.h>

namespace pelmor::dashboard {
namespace {

// Months count from 1, hence the "month - 1" at each use: month 3 reads kMonths[2], "Mar".
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Indexed by the weekday as it is, with Sunday as 0: weekday 4 gives "Thu".
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

}  // namespace

std::string DayClockWords(base::Time t, const tz::Location& zone) {
  const tz::CivilTime c = zone.At(t);
  return fmt::format("{} {} {:02}:{:02}", c.day, kMonths[c.month - 1], c.hour, c.minute);
}

std::string ClockWords(base::Time t, const tz::Location& zone) {
  const tz::CivilTime c = zone.At(t);
  return fmt::format("{:02}:{:02}", c.hour, c.minute);
}

std::string WeekdayClockWords(base::Time t, const tz::Location& zone) {
  const tz::CivilTime c = zone.At(t);
  return fmt::format("{} {} {}, {:02}:{:02}", kWeekdays[c.weekday], c.day, kMonths[c.month - 1],
                     c.hour, c.minute);
}

std::string WeekdayWords(base::Time t, const tz::Location& zone) {
  const tz::CivilTime c = zone.At(t);
  return fmt::format("{} {} {}", kWeekdays[c.weekday], c.day, kMonths[c.month - 1]);
}

}  // namespace pelmor::dashboard
