// The observe loop's catalog step: wish notices, then the dashboard's catalog record when it
// changed since the loop last pushed it.
#pragma once

#include <functional>
#include <string>

#include "agent/host/apps/catalog.h"
#include "agent/host/core/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "shared/dashboard/records.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

// What the dashboard's catalog record needs of the guest; the control-channel client offers it.
class CatalogGuest {
 public:
  virtual ~CatalogGuest() = default;
  virtual base::Status DashboardCatalog(const base::Context& ctx,
                                        const dashboard::Catalog& catalog) = 0;
  virtual bool SupportsDashboardCatalog() = 0;
};

// The guest's dashboard.catalog operation; empty when the guest does not offer it.
using DashboardCatalogOp =
    std::function<base::Status(const base::Context&, const dashboard::Catalog&)>;

// One tick. `last` is the text last pushed in this run of the loop (empty at its start, so
// every reconnection pushes once); it changes only when a push succeeds.
void pushCatalogView(const Config& cfg, const base::Context& ctx, const DashboardCatalogOp& send,
                     notify::Notifier* n, std::string& last, const base::Logf& logf);

// The operation of `guest` when it offers it (`guest` may be null).
DashboardCatalogOp catalogOp(CatalogGuest* guest);

// The installed apps of `cfg` by name.
InstalledApps installedByName(const Config& cfg, const base::Logf& logf);

}  // namespace pelmor::host
