/*
 * Gathers a snapshot by trying a fixed list of files, then the manifest of each custom component,
 * then the YAML files that find lists under packages, and last the names of files set aside as
 * corrupt. A step that cannot list or read something leaves it out and the next one goes on, so a
 * snapshot may be partial or empty.
 */
#include "agent/hass/signals.h"

#include <string_view>

#include "base/strings.h"

namespace pelmor::hass {
namespace {

// An empty side adds no slash: "" and "a" give "a", "ha" and "" give "ha".
std::string joined(const std::string& dir, std::string_view relative) {
  if (dir.empty()) return std::string(relative);
  if (relative.empty()) return dir;
  return dir + "/" + std::string(relative);
}

void keep(Executor& executor, const std::string& root, const std::string& dir,
          const std::string& relative, Snapshot& snapshot) {
  // The path is given relative to root, not to dir, so the folders of dir are confined to the
  // member too.
  base::Result<std::string> data =
      executor.ReadBeneath(root, joined(dir, relative), kMaxSignalBytes);
  if (data) snapshot[relative] = std::move(*data);
}

}  // namespace

std::vector<std::string> Corrupt(const base::Context&, Executor& executor, const std::string& root,
                                 const std::string& dir) {
  std::vector<std::string> corrupt;
  for (const std::string_view sub : {std::string_view(), std::string_view(".storage")}) {
    const std::string folder = sub.empty() ? joined(root, dir) : joined(root, joined(dir, sub));
    base::Result<std::vector<std::string>> names = executor.ListDir(folder);
    if (!names) continue;
    for (const std::string& name : *names) {
      if (name.find(".corrupt.") == std::string::npos) continue;
      corrupt.push_back(sub.empty() ? name : std::string(sub) + "/" + name);
    }
  }
  return corrupt;
}

Snapshot Signals(const base::Context& ctx, Executor& executor, const std::string& root,
                 const std::string& dir) {
  Snapshot snapshot;
  for (const internal::WatchedYAML& watched : internal::kSignalYAML) {
    keep(executor, root, dir, std::string(watched.file), snapshot);
  }
  keep(executor, root, dir, ".storage/core.config_entries", snapshot);
  const std::string config = joined(root, dir);
  if (base::Result<std::vector<std::string>> names =
          executor.ListDir(config + "/custom_components")) {
    for (const std::string& name : *names) {
      keep(executor, root, dir, "custom_components/" + name + "/manifest.json", snapshot);
    }
  }
  // NUL-separated, so that a package named with a blank or a newline is still one name; find
  // does not follow links, and every read below refuses them again.
  base::RunResult found =
      executor.Run(ctx, "find", {config + "/packages", "-type", "f", "-name", "*.yaml", "-print0"});
  if (found.ok()) {
    const std::string prefix = config + "/";
    // The explicit length of 1 keeps the NUL, which a plain literal would lose as its terminator.
    for (const std::string& path : base::Split(found.output, std::string_view("\0", 1))) {
      // Cutting the prefix makes the key relative: /ring/m1/ha/packages/a.yaml becomes
      // packages/a.yaml.
      if (!path.starts_with(prefix)) continue;
      keep(executor, root, dir, path.substr(prefix.size()), snapshot);
    }
  }
  // These files are not read; the empty value only records that the name is there.
  for (const std::string& name : Corrupt(ctx, executor, root, dir)) snapshot[name] = "";
  return snapshot;
}

}  // namespace pelmor::hass
