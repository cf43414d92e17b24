#include "dashboard/zone.h"

#include <fmt/format.h>

namespace pelmor::dashboard {

tz::Location Zone(const std::string& path) {
  base::Result<tz::Location> local = tz::LoadLocal(path);
  return local ? *local : tz::UTC();
}

std::string DayWords(base::Time t, const tz::Location& zone) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const tz::CivilTime c = zone.At(t);
  return fmt::format("{} {} {}", c.day, kMonths[c.month - 1], c.year);
}

}  // namespace pelmor::dashboard
