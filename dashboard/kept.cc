/*
 * Finds kept copies by the file names in the snapshot folder, without opening the files, and turns
 * the latest per app into the day it goes. KeptOf and ReadKept both start from KeptCopies, so each
 * call sees the folder as it is then.
 */
#include "dashboard/kept.h"

#include <filesystem>
#include <system_error>

#include "dashboard/when_words.h"
#include "dashboard/zone.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::dashboard {

std::map<std::string, base::Time> KeptCopies(const App& app) {
  std::map<std::string, base::Time> kept;
  std::error_code ec;
  // Passing `ec` makes a folder that cannot be opened an empty range instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(app.snapshots_path, ec)) {
    std::optional<manifest::SnapshotName> point =
        manifest::ParseSnapshotMember(entry.path().filename().string());
    if (!point || point->trigger != manifest::kTriggerUninstall) continue;
    auto [it, added] = kept.emplace(point->app, point->at);
    // The folder is listed in no set order, so the later time is found by comparing.
    if (!added && point->at > it->second) it->second = point->at;
  }
  return kept;
}

std::string KeptUntil(base::Time taken, const tz::Location& zone) {
  return WeekdayWords(taken + kKeptFor, zone);
}

std::optional<std::string> KeptOf(const App& app, std::string_view name) {
  const std::map<std::string, base::Time> kept = KeptCopies(app);
  auto found = kept.find(std::string(name));
  if (found == kept.end()) return std::nullopt;
  return KeptUntil(found->second, Zone(app.files, app.zone_path));
}

void ReadKept(const App& app, std::vector<AppView>& apps) {
  const std::map<std::string, base::Time> kept = KeptCopies(app);
  // Without copies no card changes, so the zone need not be read.
  if (kept.empty()) return;
  const tz::Location zone = Zone(app.files, app.zone_path);
  for (AppView& a : apps) {
    // An installed app shows no kept day even when an older copy of it exists.
    if (!a.available || a.installed) continue;
    if (auto found = kept.find(a.name); found != kept.end()) {
      a.kept_until = KeptUntil(found->second, zone);
    }
  }
}

}  // namespace pelmor::dashboard
