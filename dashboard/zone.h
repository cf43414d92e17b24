// The household's time zone for every clock time the dashboard shows.
#pragma once

#include <string>

#include "base/tz/location.h"
#include "dashboard/watched_files.h"

namespace pelmor::dashboard {

// The zone of the TZif file at `path` ("/etc/localtime" in the program), read on every call so a
// change shows on the next page; UTC when the file cannot be read or is not zone data.
tz::Location Zone(const std::string& path);
// The same through `files`: read again only once the file (or the target of the link) changed.
tz::Location Zone(WatchedFiles& files, const std::string& path);

// "9 Mar 2026": the day without a leading zero, the English month, the year, in `zone`.
std::string DayWords(base::Time t, const tz::Location& zone);

// "Today at 09:05", "Yesterday at 23:59", else "Tue 5 Mar, 09:05": when `t` was, seen at `now`.
std::string WhenWords(base::Time t, base::Time now, const tz::Location& zone);

// "Tue 5 Mar 2024, 02:14:09".
std::string MomentWords(base::Time t, const tz::Location& zone);

}  // namespace pelmor::dashboard
