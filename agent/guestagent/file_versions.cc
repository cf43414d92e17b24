/*
 * Lists the files tier's hourly versions from the names in one folder, keeping those that parse as
 * snapshot members with the clock trigger.
 */
#include "agent/guestagent/file_versions.h"

#include "shared/manifest/snapshot.h"

namespace pelmor::guestagent::internal {

std::vector<FileVersion> fileVersions(const base::Context&, Executor& executor) {
  base::Result<std::vector<std::string>> names = executor.ListDir(kFilesVersionsDir);
  std::vector<FileVersion> versions;
  if (!names) return versions;
  for (const std::string& name : *names) {
    if (name.ends_with(".json")) continue;
    std::optional<manifest::SnapshotName> parsed = manifest::ParseSnapshotMember(name);
    // Names that do not parse and members with other triggers are passed over without an error.
    if (!parsed || parsed->trigger != manifest::kTriggerClock) continue;
    versions.push_back({parsed->app, std::string(kFilesVersionsDir) + "/" + name, parsed->at});
  }
  return versions;
}

}  // namespace pelmor::guestagent::internal
