// The control-channel client as the host agent holds it: the typed guest client behind the
// operation sets that the loop and the handlers ask the guest through.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/guestagent/client.h"
#include "agent/host/acts.h"
#include "agent/host/alert_store.h"
#include "agent/host/catalog_push.h"
#include "agent/host/resources.h"
#include "agent/host/status.h"

namespace pelmor::host {

class GuestClient final : public GuestReader,
                          public StatusReader,
                          public AlertsGuest,
                          public CatalogGuest,
                          public ResourcesReader {
 public:
  explicit GuestClient(std::unique_ptr<guestagent::Client> client);

  // For the calls no operation set names yet.
  guestagent::Client& client() { return *client_; }

  base::Result<guestagent::Cluster> Cluster(const base::Context& ctx,
                                            const std::string& resource) override;
  base::Result<bool> AppActive(const base::Context& ctx, const std::string& unit) override;
  base::Result<bool> AppHealth(const base::Context& ctx, const std::string& url) override;
  base::Result<std::string> AppHealthOf(const base::Context& ctx, const std::string& app) override;
  base::Result<std::string> MDNSPublished(const base::Context& ctx) override;
  base::Result<std::string> MDNSOther(const base::Context& ctx) override;
  base::Result<std::string> VIP(const base::Context& ctx, const std::string& dev) override;
  std::string Bundle() override;

  base::Status DashboardAlerts(const base::Context& ctx,
                               const std::vector<notify::Record>& records) override;
  bool SupportsDashboardAlerts() override;

  base::Status DashboardCatalog(const base::Context& ctx,
                                const dashboard::Catalog& catalog) override;
  bool SupportsDashboardCatalog() override;

  base::Status Resources(const base::Context& ctx, const std::map<std::string, std::string>& apps,
                         std::string_view data_dir, bool soak,
                         telemetry::NodeResources& out) override;

 private:
  std::unique_ptr<guestagent::Client> client_;
};

}  // namespace pelmor::host
