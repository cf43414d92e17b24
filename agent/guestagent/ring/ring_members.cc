/*
 * Lists one app's members by keeping the folder's names that parse and carry the app's name,
 * sorting them by their time and joining each with its decoded sidecar, so that callers get only
 * entries with a usable meta.
 */
#include "agent/guestagent/ring/ring_members.h"

#include <algorithm>

#include "agent/guestagent/core/paths.h"

namespace pelmor::guestagent::internal {

base::Result<std::vector<manifest::SnapshotEntry>> listMembers(const base::Context&,
                                                               Executor& executor,
                                                               std::string_view app,
                                                               const base::Logf& log) {
  if (base::Status safe = SafeUnitName(app); !safe) return base::Fail(safe.error());
  base::Result<std::vector<std::string>> names = executor.ListDir(kRingDir);
  // A missing folder and an unreadable one look alike here: both give an empty list rather than an
  // error.
  if (!names) return std::vector<manifest::SnapshotEntry>{};
  struct Found {
    std::string name;
    base::Time at;
  };
  std::vector<Found> found;
  for (const std::string& name : *names) {
    if (name.ends_with(".json")) continue;  // sidecars and app records
    std::optional<manifest::SnapshotName> parsed = manifest::ParseSnapshotMember(name);
    // All apps share the folder, so a name that parses may still belong to another app.
    if (parsed && parsed->app == app) found.push_back({name, parsed->at});
  }
  // The sort is stable, so members with the same time keep their listing order.
  std::ranges::stable_sort(found, {}, &Found::at);

  std::vector<manifest::SnapshotEntry> entries;
  for (const Found& member : found) {
    const std::string path = std::string(kRingDir) + "/" + member.name;
    base::Result<std::string> text = executor.ReadFile(path + ".json");
    if (!text) {
      log("ring {}: {} has no readable sidecar; not offering it", app, member.name);
      continue;
    }
    base::Result<manifest::SnapshotMeta> meta = base::DecodeJson<manifest::SnapshotMeta>(*text);
    if (!meta) {
      log("ring {}: {} has an unreadable sidecar ({}); not offering it", app, member.name,
          meta.error());
      continue;
    }
    // The app flag says only that the record could be read; its content is not looked at.
    entries.push_back({.member = path,
                       .meta = std::move(*meta),
                       .app = executor.ReadFile(path + ".app.json").has_value()});
  }
  return entries;
}

}  // namespace pelmor::guestagent::internal
