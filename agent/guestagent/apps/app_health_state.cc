/*
 * Answers whether an app is healthy by going from the routing table to a verdict. The URL is
 * resolved first, so an app without a route or a health endpoint is an error even where an adapter
 * could speak for it. Next the accepted manifest gives the adapter its chance, and only without
 * its word is the URL probed.
 */
#include "agent/guestagent/apps/app_health_state.h"

#include "agent/guestagent/apps/app_adapter.h"
#include "agent/guestagent/apps/app_probe.h"
#include "agent/guestagent/apps/pod_network.h"
#include "agent/guestagent/core/paths.h"
#include "shared/routes/table.h"

namespace pelmor::guestagent::internal {

base::Result<std::string> appHealthURL(Executor& executor, std::string_view app) {
  auto text = executor.ReadFile(kRoutesPath);
  if (!text) {
    return base::Fail(base::Error::Wrapping(
        "health: no routing table (" + text.error().message() + ")", {text.error()}));
  }
  auto table = routes::Parse(*text);
  if (!table) return base::Fail(base::Wrapf(table.error(), "health"));
  for (const routes::App& entry : table->apps) {
    // The first entry of that name decides; a later duplicate is not looked at.
    if (entry.name != app) continue;
    if (entry.health.empty()) {
      return base::Fail(base::Errorf("health: {} has no health endpoint to probe", app));
    }
    auto url = entry.Resolve(entry.health);
    if (!url) return base::Fail(base::Wrapf(url.error(), "health"));
    return url;
  }
  return base::Fail(base::Errorf("health: {} is not in this node's routing table", app));
}

base::Result<std::string> appHealth(const base::Context& parent, Executor& executor,
                                    std::string_view app) {
  // The adapter and the probe share this one deadline: if the adapter takes 2 s, the probe has at
  // most 1 s left of its own 3 s.
  auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(3));
  auto url = appHealthURL(executor, app);
  if (!url) return url;
  // A manifest that cannot be read or parsed is no error here; it only costs the adapter's word,
  // and the probe decides.
  if (auto text = executor.ReadFile(ManifestPath(app))) {
    if (auto parsed = manifest::Parse(*text)) {
      const manifest::Manifest& m = parsed->manifest;
      if (auto word = HealthOverride(ctx, executor, m.Primary().port, m)) return *word;
    }
  }
  // A probe that fails for whatever reason is an answer, not an error.
  return std::string(ProbeHTTPOK(ctx, *url) ? "healthy" : "unhealthy");
}

}  // namespace pelmor::guestagent::internal
