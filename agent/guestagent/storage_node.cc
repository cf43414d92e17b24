/*
 * Turns a payload into a stored specification plus a unit start, and reads that stored copy back
 * to answer whether the node is replicated. Writer and readers meet at nodestorage::kSpecPath, and
 * both put the text through nodestorage::Parse, so a reader checks again what it finds on disk.
 */
#include "agent/guestagent/storage_node.h"

#include "shared/nodestorage/spec.h"

namespace pelmor::guestagent {

base::Status StorageNode(const base::Context& ctx, SpecFiles& files, base::CommandRunner& run,
                         std::string_view payload) {
  base::Result<nodestorage::Spec> spec = nodestorage::Parse(payload);
  if (!spec) return base::Fail(spec.error());
  base::Result<std::string> text = nodestorage::Marshal(*spec);
  if (!text) return base::Fail(text.error());
  // The write precedes the start, so a failed write returns with the unit not started.
  if (base::Status written = files.WriteFile(std::string(nodestorage::kSpecPath), *text);
      !written) {
    return written;
  }
  base::Result<std::string> out =
      run.RunChecked(ctx, {"systemctl", "start", "pelmor-node-storage.service"});
  if (!out) return base::Fail(out.error());
  return {};
}

namespace internal {

base::Result<bool> replicated(SpecFiles& files) {
  const std::string path(nodestorage::kSpecPath);
  base::Result<std::string> data = files.ReadFile(path);
  if (!data) return base::Fail(base::Wrapf(data.error(), "read {}", path));
  base::Result<nodestorage::Spec> spec = nodestorage::Parse(*data);
  if (!spec) return base::Fail(spec.error());
  return spec->resource.replicated;
}

// False also covers a read or parse failure, so it does not prove replication.
bool alone(SpecFiles& files) {
  base::Result<bool> r = replicated(files);
  return r.has_value() && !*r;
}

}  // namespace internal

}  // namespace pelmor::guestagent
