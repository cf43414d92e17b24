/*
 * Lists the files tier's versions and apps, and picks the versions that have aged out. The
 * listings go by folder names alone and leave out what does not fit. versionRetention only
 * decides: it works on the list and the time it is given, and deleting is left to its caller.
 */
#include "agent/guestagent/files/file_versions.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "agent/guestagent/core/paths.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::guestagent::internal {
namespace {

using namespace std::chrono_literals;

// ISO 8601's year and week of a day: the week belongs to the year that holds its Thursday.
std::pair<int, unsigned> isoWeek(std::chrono::sys_days day) {
  const std::chrono::weekday weekday{day};
  // Sunday 2021-01-03 is 6 days after its Monday, so its Thursday is 2020-12-31. That is 365 days
  // after 1 January, and 365 / 7 + 1 gives week 53 of 2020.
  const int from_monday = static_cast<int>(weekday.iso_encoding()) - 1;
  const std::chrono::sys_days thursday =
      day - std::chrono::days(from_monday) + std::chrono::days(3);
  const std::chrono::year year = std::chrono::year_month_day{thursday}.year();
  const std::chrono::sys_days first = std::chrono::sys_days{year / std::chrono::January / 1};
  const auto week = static_cast<unsigned>((thursday - first).count() / 7 + 1);
  return {static_cast<int>(year), week};
}

// The bucket a version between 24 h and 30 days old competes in.
std::string bucketOf(base::Time at, base::Duration age) {
  const auto day = std::chrono::floor<std::chrono::days>(at.ToSysSeconds());
  // The words "day" and "week" keep the two kinds apart, so a version 6 days old and one just over
  // 7 days old both stay even within one ISO week.
  if (age < 168h) {
    const std::chrono::year_month_day date{day};
    return fmt::format("day {:04}-{:02}-{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  }
  const auto [year, week] = isoWeek(day);
  return fmt::format("week {}-{}", year, week);
}

}  // namespace

std::string filesVersionsDir() { return kFilesVersionsDir; }

std::vector<FileVersion> fileVersions(const base::Context&, Executor& executor) {
  base::Result<std::vector<std::string>> names = executor.ListDir(kFilesVersionsDir);
  std::vector<FileVersion> versions;
  if (!names) return versions;
  for (const std::string& name : *names) {
    if (name.ends_with(".json")) continue;
    std::optional<manifest::SnapshotName> parsed = manifest::ParseSnapshotMember(name);
    if (!parsed || parsed->trigger != manifest::kTriggerClock) continue;
    versions.push_back({parsed->app, std::string(kFilesVersionsDir) + "/" + name, parsed->at});
  }
  return versions;
}

std::vector<std::string> filesApps(const base::Context&, Executor& executor) {
  base::Result<std::vector<std::string>> names = executor.ListDir(kFilesTierRoot);
  std::vector<std::string> apps;
  if (!names) return apps;
  for (const std::string& name : *names) {
    if (name.starts_with('.') || !SafeUnitName(name)) continue;
    apps.push_back(name);
  }
  return apps;
}

std::vector<FileVersion> versionRetention(std::vector<FileVersion> versions, base::Time now) {
  // Newest first, so that the version that opens a bucket is the one to keep. The bucket does not
  // name the app, so versions of two apps in one call would compete with each other.
  std::ranges::stable_sort(versions, std::ranges::greater{}, &FileVersion::at);
  std::set<std::string> seen;
  std::vector<FileVersion> dropped;
  for (FileVersion& version : versions) {
    const base::Duration age = now - version.at;
    // A version dated after now has a negative age and stays too.
    if (age < 24h) continue;
    if (age >= 720h) {
      dropped.push_back(std::move(version));
      continue;
    }
    // At noon, versions 48 h and 50 h old fall on one UTC day: the first inserts the day and
    // stays, the second finds it taken and is dropped.
    if (!seen.insert(bucketOf(version.at, age)).second) dropped.push_back(std::move(version));
  }
  return dropped;
}

}  // namespace pelmor::guestagent::internal
