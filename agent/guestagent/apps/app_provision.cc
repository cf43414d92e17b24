#include "agent/guestagent/apps/app_provision.h"

#include "agent/guestagent/apps/app_areas.h"
#include "agent/guestagent/apps/app_records.h"
#include "agent/guestagent/apps/clean_stop.h"
#include "agent/guestagent/core/paths.h"

namespace pelmor::guestagent::internal {

base::Status renderApp(const base::Context& ctx, Executor& executor, const RunCheckedFunc& run,
                       const std::map<std::string, std::string>& files,
                       const std::vector<std::string>& stale) {
  if (files.empty()) return base::Fail(base::Error("app.render: no files to write"));
  for (const std::string& name : stale) {
    if (auto safe = SafeUnitName(name); !safe) return safe;
  }
  for (const auto& [name, text] : files) {
    if (auto safe = SafeUnitName(name); !safe) return safe;
  }
  if (auto made = run("mkdir", {"-p", kQuadletDir}); !made) return made;
  const std::string dir = std::string(kQuadletDir) + "/";
  // A stale file that is already gone is what was wanted.
  for (const std::string& name : stale) (void)executor.Run(ctx, "rm", {"-f", dir + name});
  // The map iterates in ascending byte order of the names.
  for (const auto& [name, text] : files) {
    if (auto written = executor.WriteFile(dir + name, text); !written) return written;
  }
  return run("systemctl", {"daemon-reload"});
}

base::Status provisionApp(const base::Context& ctx, Executor& executor, const RunCheckedFunc& run,
                          const AppProvisionRequest& request, const base::Logf& log) {
  if (request.name.empty() || request.data_dir.empty() || request.manifest.empty()) {
    return base::Fail(base::Error("app.provision: need a name, a data dir and a manifest"));
  }
  if (auto safe = SafeUnitName(request.name); !safe) return safe;
  if (auto made = ensureAppData(ctx, executor, run, request.data_dir, request.subdirs); !made) {
    return made;
  }
  // The durable write ends with `sync -f` on the volume, so the manifest and the areas are on
  // disk before the marker says the data was flushed.
  if (auto written = writeDurably(executor, run, ManifestPath(request.name), request.manifest);
      !written) {
    return written;
  }
  if (auto recorded = RecordAppStop(ctx, executor, request.name, "success"); !recorded) {
    log("app.provision {}: could not record the volume as flushed ({}); its next member will "
        "read as crash-consistent",
        request.name, recorded.error());
  }
  return {};
}

}  // namespace pelmor::guestagent::internal
