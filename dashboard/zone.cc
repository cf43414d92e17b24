/*
 * Loads the household's zone, falling back to UTC, and words moments in it, with the year,
 * relative to now, or to the second.
 */
#include "dashboard/zone.h"

#include <fmt/format.h>

#include "base/tz/layouts.h"

namespace pelmor::dashboard {

tz::Location Zone(const std::string& path) {
  base::Result<tz::Location> local = tz::LoadLocal(path);
  return local ? *local : tz::UTC();
}

tz::Location Zone(WatchedFiles& files, const std::string& path) {
  return *files.Parsed(path, [](const WatchedFiles::Text& text) {
    // A read error is put into the same kind of result as a decoding error, so the one fallback
    // below serves both.
    base::Result<tz::Location> local = text ? tz::LocationFromTZif("Local", *text)
                                            : base::Result<tz::Location>(base::Fail(text.error()));
    return local ? *local : tz::UTC();
  });
}

std::string DayWords(base::Time t, const tz::Location& zone) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const tz::CivilTime c = zone.At(t);
  return fmt::format("{} {} {}", c.day, kMonths[c.month - 1], c.year);
}

std::string WhenWords(base::Time t, base::Time now, const tz::Location& zone) {
  const tz::CivilTime n = zone.At(now);
  // Days are bounded by local midnights and not by 24 hours, since a day with a clock change has
  // 23 or 25. On the 1st the call for yesterday passes day 0, and on the 31st tomorrow is day 32,
  // so Date has to carry into the neighbouring month.
  const base::Time today = zone.Date(n.year, n.month, n.day);
  const tz::CivilTime c = zone.At(t);
  const std::string clock = tz::FormatClock(c);
  if (t >= today && t < zone.Date(n.year, n.month, n.day + 1)) return "Today at " + clock;
  if (t >= zone.Date(n.year, n.month, n.day - 1) && t < today) return "Yesterday at " + clock;
  return tz::FormatWeekdayDayMonth(c) + ", " + clock;
}

std::string MomentWords(base::Time t, const tz::Location& zone) {
  const tz::CivilTime c = zone.At(t);
  return fmt::format("{} {}, {}", tz::FormatWeekdayDayMonth(c), c.year, tz::FormatClockSeconds(c));
}

}  // namespace pelmor::dashboard
