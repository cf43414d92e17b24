/*
 * Deletes a snapshot's subvolume through btrfs, then removes its describing files in a single rm.
 */
#include "agent/guestagent/ring/snapshot_removal.h"

#include <vector>

namespace pelmor::guestagent::internal {

base::Status deleteSnapshot(const RunCheckedFunc& run, const std::string& path,
                            std::span<const std::string_view> suffixes) {
  if (base::Status deleted = run("btrfs", {"subvolume", "delete", path}); !deleted) return deleted;
  // With -f, a suffix that has no file is not an error.
  std::vector<std::string> files{"-f"};
  for (std::string_view suffix : suffixes) files.push_back(path + std::string(suffix));
  return run("rm", files);
}

}  // namespace pelmor::guestagent::internal
