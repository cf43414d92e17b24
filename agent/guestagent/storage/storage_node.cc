/*
 * Takes a node-storage payload through parsing and marshalling into the kept specification file,
 * then starts the node-storage unit. The readers below load that same file again to tell whether
 * the node is replicated. In StorageNode the write comes before the start, so a refused payload or
 * a failed write starts nothing, while a failed start leaves the new file in place.
 */
#include "agent/guestagent/storage/storage_node.h"

#include <string>

#include "shared/nodestorage/spec.h"

namespace pelmor::guestagent {

base::Status StorageNode(Executor& executor, const RunCheckedFunc& run_checked,
                         std::string_view payload) {
  base::Result<nodestorage::Spec> spec = nodestorage::Parse(payload);
  if (!spec) return base::Fail(spec.error());
  // Marshalling the parsed Spec gives the file one form, whatever key order the payload had.
  base::Result<std::string> text = nodestorage::Marshal(*spec);
  if (!text) return base::Fail(text.error());
  // Replaced whole: drbd.status, primary storage and the deadman read the file meanwhile, and a
  // torn read would make a lone node look replicated.
  if (base::Status written = executor.ReplaceFile(std::string(nodestorage::kSpecPath), *text, 0644);
      !written) {
    return written;
  }
  return run_checked("systemctl", {"start", "pelmor-node-storage.service"});
}

base::Status ChainStart(const RunCheckedFunc& run_checked) {
  return run_checked("systemctl", {"start", "pelmor-chain.target"});
}

namespace internal {

base::Result<nodestorage::Spec> readSpec(Executor& executor) {
  const std::string path(nodestorage::kSpecPath);
  base::Result<std::string> data = executor.ReadFile(path);
  if (!data) return base::Fail(base::Wrapf(data.error(), "read {}", path));
  return nodestorage::Parse(*data);
}

base::Result<bool> replicated(Executor& executor) {
  base::Result<nodestorage::Spec> spec = readSpec(executor);
  if (!spec) return base::Fail(spec.error());
  return spec->resource.replicated;
}

// A missing or refused file gives false just as a replicated one does, so false is no proof that
// the node has a peer.
bool alone(Executor& executor) {
  base::Result<bool> r = replicated(executor);
  return r.has_value() && !*r;
}

}  // namespace internal

}  // namespace pelmor::guestagent
