/*
 * Takes hourly snapshots of each app's files area and thins out the old ones. For each app that is
 * due, the pass snapshots the area with a sidecar, adds the version to its working list and then
 * applies the retention rule to that app. The list is kept in step with what was really taken and
 * deleted, so the caller can go on with it without listing again. Failures are gathered as text
 * and do not stop the pass, except when the versions' directory cannot be made.
 */
#include "agent/guestagent/files/version_pass.h"

#include <algorithm>
#include <chrono>

#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/ring/ring_snapshot.h"
#include "agent/guestagent/ring/snapshot_removal.h"
#include "base/json.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::guestagent::internal {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kVersionEvery = 1h;

std::string line(std::string_view what, const base::Error& error) {
  return std::string(what) + ": " + error.message();
}

// Whether the app's newest version is an hour old or older, or it has none.
bool due(const std::vector<FileVersion>& versions, const std::string& app, base::Time now) {
  // Scans the whole list, so its order does not matter. A version from 02:00:00 makes the app due
  // at 03:00:00 exactly, but not at 02:59:59.
  std::optional<base::Time> newest;
  for (const FileVersion& version : versions) {
    if (version.app == app && (!newest || version.at > *newest)) newest = version.at;
  }
  return !newest || now - *newest >= kVersionEvery;
}

base::Result<std::string> sidecarOf(const std::string& app, base::Time now) {
  manifest::SnapshotMeta meta;
  meta.app = app;
  meta.trigger = std::string(manifest::kTriggerClock);
  meta.taken_at = now;
  meta.consistency = "crash";
  return base::EncodeJson(meta);
}

// Works on copies of the app's versions, because pass.versions shrinks inside the loop. A version
// whose deletion fails stays in the listing, so a later prune can pick it again.
void prune(const RunCheckedFunc& run, const std::string& app, base::Time now,
           VersionPassResult& pass) {
  std::vector<FileVersion> own;
  for (const FileVersion& version : pass.versions) {
    if (version.app == app) own.push_back(version);
  }
  for (const FileVersion& drop : versionRetention(std::move(own), now)) {
    if (base::Status deleted = deleteSnapshot(run, drop.path, kVersionFiles); !deleted) {
      pass.errors.push_back(line("prune " + drop.path, deleted.error()));
      continue;
    }
    pass.pruned.push_back(drop.path);
    std::erase(pass.versions, drop);
  }
}

}  // namespace

VersionPassResult versionPass(const base::Context& ctx, Executor& executor,
                              const RunCheckedFunc& run, base::Time now,
                              const std::vector<std::string>& apps,
                              std::vector<FileVersion> versions) {
  VersionPassResult pass;
  pass.versions = std::move(versions);
  for (const std::string& app : apps) {
    if (!due(pass.versions, app, now)) continue;
    if (base::Status made = run("mkdir", {"-p", filesVersionsDir()}); !made) {
      pass.errors.push_back(line("make the versions' directory", made.error()));
      // Every app's version goes into this one directory, so the remaining apps could not succeed
      // either.
      break;
    }
    const std::string path =
        filesVersionsDir() + "/" + LastElement(manifest::SnapshotMember(app, "clock", now));
    base::Result<std::string> sidecar = sidecarOf(app, now);
    // If the sidecar cannot be encoded no snapshot is taken, and the failure is reported the same
    // way as a failed snapshot.
    base::Status taken = sidecar
                             ? takeSnapshot(ctx, executor, run,
                                            std::string(kFilesTierRoot) + "/" + app, path, *sidecar)
                             : base::Status(base::Fail(sidecar.error()));
    if (!taken) {
      pass.errors.push_back(line("take " + app + "'s version", taken.error()));
      continue;
    }
    pass.taken.push_back(path);
    // The new version has to be listed before the prune, so that the retention rule counts it.
    pass.versions.push_back({app, path, now});
    prune(run, app, now, pass);
  }
  return pass;
}

}  // namespace pelmor::guestagent::internal
