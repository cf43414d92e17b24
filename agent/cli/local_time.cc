/*
 * Formats times in the zone `localZone` picks, which looks TZ up again on each call.
 */
#include "agent/cli/local_time.h"

#include <cstdlib>
#include <string_view>

#include "base/tz/layouts.h"

namespace pelmor::cli {

tz::Location localZone() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return tz::LoadLocal().value_or(tz::UTC());
  std::string_view name(tz);
  // TZ may start with a colon in POSIX, so ":Europe/Helsinki" loads "Europe/Helsinki".
  if (name.starts_with(':')) name.remove_prefix(1);
  return tz::LoadLocation(name).value_or(tz::UTC());
}

std::string localMinute(base::Time t) {
  const tz::CivilTime c = localZone().At(t);
  return tz::FormatDate(c) + " " + tz::FormatClock(c);
}

std::string localSecond(base::Time t) {
  const tz::CivilTime c = localZone().At(t);
  return tz::FormatDate(c) + " " + tz::FormatClockSeconds(c);
}

}  // namespace pelmor::cli
