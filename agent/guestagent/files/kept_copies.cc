/*
 * Finds the snapshots that uninstalls left behind and keeps their backup marks. Ring and files
 * versions are scanned alike, with the member's name giving app, time and trigger, and the set of
 * accepted manifests deciding whether the app is still installed. The mark lives in a JSON sidecar
 * beside each copy, which one function reads and another rewrites.
 */
#include "agent/guestagent/files/kept_copies.h"

#include <algorithm>
#include <set>

#include "agent/guestagent/apps/app_records.h"
#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/files/file_versions.h"
#include "agent/guestagent/ring/ring_members.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::guestagent::internal {
namespace {

// Decodes the sidecar, sets the one flag and writes the result back. A sidecar already marked
// returns early, so repeated calls cost no durable write.
base::Status mark(Executor& executor, const RunCheckedFunc& run, const std::string& path) {
  const std::string sidecar = path + ".json";
  base::Result<std::string> text = executor.ReadFile(sidecar);
  if (!text) return base::Fail(text.error());
  base::Result<manifest::SnapshotMeta> meta = base::DecodeJson<manifest::SnapshotMeta>(*text);
  if (!meta) return base::Fail(meta.error());
  if (meta->backed_up) return {};
  meta->backed_up = true;
  base::Result<std::string> encoded = base::EncodeJson(*meta);
  if (!encoded) return base::Fail(encoded.error());
  return writeDurably(executor, run, sidecar, *encoded);
}

}  // namespace

std::vector<KeptCopy> keptCopies(const base::Context&, Executor& executor) {
  base::Result<std::vector<std::string>> records = executor.ListDir(kAppsDir);
  std::vector<KeptCopy> kept;
  if (!records) return kept;
  std::set<std::string> installed;
  for (const std::string& name : *records) {
    if (name.ends_with(kAcceptedSuffix)) {
      // The record's name without its suffix is the app's name. An app with only a staged record
      // does not count as installed.
      installed.insert(name.substr(0, name.size() - kAcceptedSuffix.size()));
    }
  }
  for (auto [dir, files] : {std::pair{kRingDir, false}, std::pair{kFilesVersionsDir, true}}) {
    base::Result<std::vector<std::string>> names = executor.ListDir(dir);
    // A directory that cannot be listed is passed over, so the other half's copies are still
    // found.
    if (!names) continue;
    for (const std::string& name : *names) {
      if (name.ends_with(".json")) continue;
      std::optional<manifest::SnapshotName> parsed = manifest::ParseSnapshotMember(name);
      // Clock versions share these directories, so only members named with the uninstall trigger
      // count.
      if (!parsed || parsed->trigger != manifest::kTriggerUninstall ||
          installed.contains(parsed->app)) {
        continue;
      }
      kept.push_back({parsed->app, std::string(dir) + "/" + name, parsed->at, files});
    }
  }
  // The sort is stable and the ring is scanned first, so of two halves with the same time the data
  // half comes first.
  std::ranges::stable_sort(kept, {}, &KeptCopy::at);
  return kept;
}

bool backedUp(Executor& executor, const std::string& path) {
  base::Result<std::string> text = executor.ReadFile(path + ".json");
  if (!text) return false;
  base::Result<manifest::SnapshotMeta> meta = base::DecodeJson<manifest::SnapshotMeta>(*text);
  return meta && meta->backed_up;
}

void markBackedUp(Executor& executor, const RunCheckedFunc& run, const std::string& path,
                  const base::Logf& log) {
  if (base::Status marked = mark(executor, run, path); !marked) {
    log("backup: could not mark {} backed up: {}", LastElement(path), marked.error());
  }
}

}  // namespace pelmor::guestagent::internal
