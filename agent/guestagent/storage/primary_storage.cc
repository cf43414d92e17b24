/*
 * Puts the data volume in service and takes it out again, by running system tools through the
 * Executor. The start reads the spec, makes the mount point, mounts the device if needed and
 * checks the quota mode; the ring and the key come last because both live on the mounted volume. A
 * failure up to the mount returns at once, with nothing to undo.
 */
#include "agent/guestagent/storage/primary_storage.h"

#include <string>
#include <vector>

#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/storage/backup_key.h"
#include "agent/guestagent/storage/quota_mode.h"
#include "agent/guestagent/storage/storage_node.h"
#include "base/process.h"
#include "base/quote.h"
#include "shared/nodestorage/spec.h"

namespace pelmor::guestagent {

namespace {

constexpr char kSnapshotRing[] = "/var/lib/pelmor/data/.snapshots/";
constexpr char kSimpleQuotas[] = "squota";

// "<program>: <error>: <the whole output as printed>".
base::Status runWhole(const base::Context& ctx, Executor& executor, const std::string& program,
                      const std::vector<std::string>& args) {
  base::RunResult result = executor.Run(ctx, program, args);
  if (result.ok()) return {};
  const base::Error& cause = result.status.error();
  // The output stays untrimmed, so a message can end in the tool's own newline.
  return base::Fail(
      base::Error::Wrapping(program + ": " + cause.message() + ": " + result.output, {cause}));
}

}  // namespace

base::Status PrimaryStorage(const base::Context& ctx, Executor& executor, const base::Logf& log) {
  base::Result<nodestorage::Spec> spec = internal::readSpec(executor);
  if (!spec) return base::Fail(spec.error());

  if (base::Status made = runWhole(ctx, executor, "mkdir", {"-p", kDataVolume}); !made) {
    return made;
  }
  // A repeated start finds the volume mounted and only repeats the checks.
  if (!executor.Run(ctx, "mountpoint", {"-q", kDataVolume}).ok()) {
    // Reached on a non-zero status of any kind from mountpoint, not on one particular code.
    if (base::Status mounted = runWhole(
            ctx, executor, "mount", {"-o", "compress=zstd:1", spec->resource.device, kDataVolume});
        !mounted) {
      return mounted;
    }
  }
  base::Result<std::string> mode = internal::quotaMode(ctx, executor);
  if (mode && *mode == kSimpleQuotas) {
    if (base::Status made = runWhole(ctx, executor, "mkdir", {"-p", kSnapshotRing}); !made) {
      return made;
    }
    // A key failure is logged, not returned: the volume serves without it, and the next start asks
    // again.
    if (base::Result<std::string> key = internal::backupKey(ctx, executor, log); !key) {
      log("backup: no repository key yet: {}", key.error());
    }
    return {};
  }
  // A volume without simple quotas never stays in service.
  (void)executor.Run(ctx, "umount", {kDataVolume});
  // A mode that was read gives (mode "qgroup", <nil>); a failed read gives (mode "", <the read
  // error>).
  return base::Fail(base::Errorf(
      "the volume is not in simple-quota mode (mode {}, {}): it was formatted by an older Pelmor "
      "and needs a reinstall",
      base::Quote(mode ? *mode : std::string()), mode ? "<nil>" : mode.error().message()));
}

base::Status PrimaryStorageStop(const base::Context& ctx, Executor& executor) {
  base::RunResult result = executor.Run(ctx, "umount", {kDataVolume});
  if (result.ok()) return {};
  // Unlike runWhole, this wording drops the newline that ends umount's output.
  return base::Fail(base::ErrorWithOutput(fmt::format("umount {}", kDataVolume),
                                          result.status.error(), result.output,
                                          base::BlankOutput::kKeep));
}

}  // namespace pelmor::guestagent
