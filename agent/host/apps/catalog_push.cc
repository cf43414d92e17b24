#include "agent/host/apps/catalog_push.h"

#include <chrono>

namespace pelmor::host {
namespace {

constexpr base::Duration kPushBudget = std::chrono::seconds(5);

}  // namespace

InstalledApps installedByName(const Config& cfg, const base::Logf& logf) {
  (void)logf;  // the app cache's own reader logs once it reads the folder itself
  InstalledApps out;
  for (const AppSpec& app : cfg.apps) {
    if (!app.name.empty()) out.insert_or_assign(app.name, app);
  }
  return out;
}

void pushCatalogView(const Config& cfg, const base::Context& ctx, const DashboardCatalogOp& send,
                     notify::Notifier* n, std::string& last, const base::Logf& logf) {
  if (cfg.catalog == nullptr) return;
  const InstalledApps installed = installedByName(cfg, logf);
  notices(cfg.catalog, ctx, n, installed, logf);
  if (!send) return;
  const dashboard::Catalog record = view(cfg.catalog, installed);
  base::Result<std::string> text = base::EncodeJson(record);
  if (!text) {
    logf("catalog: dashboard copy: {}", text.error().message());
    return;
  }
  if (*text == last) return;
  auto [bounded, cancel] = base::WithTimeout(ctx, kPushBudget);
  base::Status sent = send(bounded, record);
  cancel();
  if (!sent) {
    logf("catalog: dashboard copy: {}", sent.error().message());
    return;
  }
  last = std::move(*text);
}

DashboardCatalogOp catalogOp(CatalogGuest* guest) {
  if (guest == nullptr || !guest->SupportsDashboardCatalog()) return {};
  return [guest](const base::Context& ctx, const dashboard::Catalog& catalog) {
    return guest->DashboardCatalog(ctx, catalog);
  };
}

}  // namespace pelmor::host
