// Kept copies: the data of an uninstalled app, kept 30 days as a point of the snapshot ring.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "base/tz/location.h"
#include "dashboard/app.h"
#include "dashboard/home_view.h"

namespace pelmor::dashboard {

inline constexpr base::Duration kKeptFor = std::chrono::hours(720);

// App name to the time of its latest "uninstall" point; the ring's folder is listed on every
// call, and a folder that cannot be listed gives none.
std::map<std::string, base::Time> KeptCopies(const App& app);

// "Fri 12 Apr": the day the copy taken at `taken` goes, in `zone`.
std::string KeptUntil(base::Time taken, const tz::Location& zone);

// The day `name`'s kept copy goes, or nothing when it has none.
std::optional<std::string> KeptOf(const App& app, std::string_view name);

// Sets the kept day on each card whose app has a kept copy.
void ReadKept(const App& app, std::vector<AppView>& apps);

}  // namespace pelmor::dashboard
