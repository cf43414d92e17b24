/*
 * Turns the fields of a CivilTime into short fixed texts, with no locale involved. The longer
 * layouts are composed from the shorter ones, so a change to the day and month text or to the
 * clock shows in each layout built on it.
 */
#include "base/tz/layouts.h"

#include <fmt/format.h>

namespace pelmor::tz {

namespace {

constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string_view WeekdayAbbreviation(int weekday) {
  return weekday >= 0 && weekday < 7 ? kWeekdays[weekday] : "???";
}

std::string_view MonthAbbreviation(int month) {
  return month >= 1 && month <= 12 ? kMonths[month - 1] : "???";
}

std::string FormatClock(const CivilTime& t) { return fmt::format("{:02}:{:02}", t.hour, t.minute); }

std::string FormatClockSeconds(const CivilTime& t) {
  return fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
}

std::string FormatDate(const CivilTime& t) {
  // The widths are minimums: year 2 prints as "0002", a five-digit year in full.
  return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
}

std::string FormatDayMonth(const CivilTime& t) {
  return fmt::format("{} {}", t.day, MonthAbbreviation(t.month));
}

std::string FormatWeekdayDayMonth(const CivilTime& t) {
  return fmt::format("{} {}", WeekdayAbbreviation(t.weekday), FormatDayMonth(t));
}

std::string FormatWeekdayDayMonthClock(const CivilTime& t) {
  return fmt::format("{} {}", FormatWeekdayDayMonth(t), FormatClock(t));
}

}  // namespace pelmor::tz
