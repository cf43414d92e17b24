// The times the app roads show the household, in the host's local zone.
#pragma once

#include <string>

#include "agent/host/core/config.h"
#include "base/time.h"
#include "base/tz/location.h"

namespace pelmor::host {

// The configuration's zone, or this PC's.
tz::Location hostZone(const Config& cfg);
// "Tue 3 Mar, 14:05".
std::string shortTime(const tz::Location& zone, base::Time t);
// "Tue 3 Mar 2026, 14:05:09".
std::string longTime(const tz::Location& zone, base::Time t);
// "Tue 3 Mar".
std::string dayOf(const tz::Location& zone, base::Time t);

}  // namespace pelmor::host
