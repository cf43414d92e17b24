/*
 * Asks findmnt for the UUID of the file system on the data volume, checks that it can stand as one
 * path element, and reads that file system's quota mode from the btrfs tree in sysfs.
 */
#include "agent/guestagent/storage/quota_mode.h"

#include "agent/guestagent/core/paths.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::guestagent::internal {

base::Result<std::string> quotaMode(const base::Context& ctx, Executor& executor) {
  base::RunResult found = executor.Run(ctx, "findmnt", {"-no", "UUID", kDataVolume});
  if (!found.ok()) {
    return base::Fail(base::ErrorWithOutput(fmt::format("findmnt {}", kDataVolume),
                                            found.status.error(), found.output,
                                            base::BlankOutput::kKeep));
  }
  // The identifier becomes a path element: nothing but one plain name may pass.
  std::string_view uuid = base::TrimSpace(found.output);
  // Trimming has taken the final newline, so one still present means findmnt printed several
  // lines. A ".." would climb out of the btrfs directory.
  if (uuid.empty() || uuid.find_first_of("/\n") != std::string_view::npos || uuid == "." ||
      uuid == "..") {
    return base::Fail(base::Errorf("findmnt {} gave no filesystem uuid: {}", kDataVolume,
                                   base::Quote(found.output)));
  }
  auto mode = executor.ReadFile(fmt::format("/sys/fs/btrfs/{}/qgroups/mode", uuid));
  if (!mode) return base::Fail(mode.error());
  return std::string(base::TrimSpace(*mode));
}

}  // namespace pelmor::guestagent::internal
