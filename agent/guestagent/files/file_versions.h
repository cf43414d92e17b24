// The files tier's hourly versions: read-only copies of each app's files area, named as ring
// members with the trigger "clock", in their own folder.
#pragma once

#include <string>
#include <vector>

#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/time.h"

namespace pelmor::guestagent::internal {

// The files tier's root: one area per app that keeps household files.
inline constexpr char kFilesTierRoot[] = "/var/lib/pelmor/files";
inline constexpr char kFilesVersionsDir[] = "/var/lib/pelmor/files/.snapshots";

struct FileVersion {
  std::string app;
  std::string path;
  base::Time at = base::kZeroTime;

  bool operator==(const FileVersion&) const = default;
};

// The versions' folder; its leading dot keeps it out of the app listing.
std::string filesVersionsDir();

// Every version in the folder, in name order; none when the folder cannot be listed.
std::vector<FileVersion> fileVersions(const base::Context& ctx, Executor& executor);

// The apps with a files area, in name order; none when the tier root cannot be listed.
std::vector<std::string> filesApps(const base::Context& ctx, Executor& executor);

// The versions of one app that its age rule drops, newest first: all of the last 24 h stay, then
// the newest of each UTC day up to 7 days, the newest of each ISO week up to 30 days, none older.
std::vector<FileVersion> versionRetention(std::vector<FileVersion> versions, base::Time now);

}  // namespace pelmor::guestagent::internal
