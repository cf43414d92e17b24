/*
 * Formats an instant for display by converting it to civil time in the given zone, once per call,
 * so that the date and the clock in one text cannot disagree.
 */
#include "agent/host/apps/app_times.h"

#include <fmt/format.h>

#include "agent/host/apps/upkeep.h"
#include "base/tz/layouts.h"

namespace pelmor::host {

// The household's location is asked for only when no zone is configured.
tz::Location hostZone(const Config& cfg) { return cfg.zone ? *cfg.zone : householdLocation(); }

std::string shortTime(const tz::Location& zone, base::Time t) {
  const tz::CivilTime c = zone.At(t);
  return fmt::format("{}, {}", tz::FormatWeekdayDayMonth(c), tz::FormatClock(c));
}

std::string longTime(const tz::Location& zone, base::Time t) {
  const tz::CivilTime c = zone.At(t);
  return fmt::format("{} {}, {}", tz::FormatWeekdayDayMonth(c), c.year, tz::FormatClockSeconds(c));
}

std::string dayOf(const tz::Location& zone, base::Time t) {
  return tz::FormatWeekdayDayMonth(zone.At(t));
}

}  // namespace pelmor::host
