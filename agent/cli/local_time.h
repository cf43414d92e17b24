// Times as the household reads them: in this machine's zone (TZ when set, as Go's time.Local).
#pragma once

#include <string>

#include "base/time.h"
#include "base/tz/location.h"

namespace pelmor::cli {

// TZ's zone when it is set ("" is UTC), else /etc/localtime; UTC when neither can be read.
tz::Location localZone();
// "2006-01-02 15:04" in the local zone.
std::string localMinute(base::Time t);
// "2006-01-02 15:04:05" in the local zone.
std::string localSecond(base::Time t);

}  // namespace pelmor::cli
