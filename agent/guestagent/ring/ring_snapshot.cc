/*
 * Creates ring members and writes the JSON sidecar beside them. takeSnapshot makes a read-only
 * snapshot with its first sidecar and deletes the member again if that sidecar cannot be written.
 * writeMeta replaces the sidecar of a member with new metadata, and tells its caller of a failure
 * by false, with the reason in the log.
 */
#include "agent/guestagent/ring/ring_snapshot.h"

#include "agent/guestagent/apps/area_group.h"
#include "agent/guestagent/core/paths.h"

namespace pelmor::guestagent::internal {

base::Status takeSnapshot(const base::Context& ctx, Executor& executor, const RunCheckedFunc& run,
                          const std::string& data_dir, const std::string& member,
                          std::string_view sidecar) {
  // Given an existing directory as target, btrfs would put the new snapshot inside it instead of
  // failing.
  if (executor.Run(ctx, "btrfs", {"subvolume", "show", member}).ok()) {
    return base::Fail(
        base::Errorf("snapshot {} already exists -- refusing to replace a ring member", member));
  }
  base::Result<std::string> group = areaGroup(ctx, executor, data_dir);
  if (!group) return base::Fail(group.error());
  if (base::Status taken =
          run("btrfs", {"subvolume", "snapshot", "-r", "-i", *group, data_dir, member});
      !taken) {
    return taken;
  }
  // An empty sidecar means none is wanted: the member stays without one and the call succeeds.
  if (sidecar.empty()) return {};
  // A whole-file replace: a member in another process's listing never shows half a sidecar.
  base::Status written = executor.ReplaceFile(member + ".json", sidecar, 0644);
  if (written) return {};
  // Both messages are reported if the cleanup fails too, but the wrapped cause is the write error.
  if (base::Status removed = run("btrfs", {"subvolume", "delete", member}); !removed) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("write snapshot sidecar: {}; AND the unlabelled member could not be "
                    "removed: {}",
                    written.error().message(), removed.error().message()),
        {written.error()}));
  }
  return base::Fail(
      base::Wrapf(written.error(), "write snapshot sidecar (the member was removed)"));
}

bool writeMeta(const base::Context& ctx, Executor& executor, const base::Logf& log,
               const std::string& member, std::string_view note,
               const manifest::SnapshotMeta& meta) {
  const std::string name = LastElement(member);
  // Rendered before the file is touched, so a failure here leaves the old sidecar as it was.
  base::Result<std::string> encoded = base::EncodeJson(meta);
  if (!encoded) {
    log("ring {}: could not render {}'s sidecar: {}", meta.app, name, encoded.error());
    return false;
  }
  const std::string sidecar = member + ".json";
  // The executor's replace uses a temporary of its own making, never a fixed name that a second
  // writer could be halfway through.
  if (base::Status written = executor.ReplaceFile(sidecar, *encoded, 0644); !written) {
    log("ring {}: {} on {} failed: {}", meta.app, note, name, written.error());
    return false;
  }
  // sync -f flushes the file system that holds the sidecar. False from here means the new sidecar
  // is in place but not known to be on disk.
  if (base::Status flushed = MakeRunChecked(ctx, executor)("sync", {"-f", sidecar}); !flushed) {
    log("ring {}: {} on {} but could not flush it: {}", meta.app, note, name, flushed.error());
    return false;
  }
  return true;
}

}  // namespace pelmor::guestagent::internal
