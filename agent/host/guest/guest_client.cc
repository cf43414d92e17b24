/*
 * Forwards guest calls to the typed client that is handed over at construction. Each method passes
 * its arguments on unchanged and returns the client's answer as it came, so errors are neither
 * wrapped nor retried here. No state is kept besides that client.
 */
#include "agent/host/guest/guest_client.h"

#include <utility>

namespace pelmor::host {

// Takes ownership of the client. The methods use it without a null check, so it must not be null.
GuestClient::GuestClient(std::unique_ptr<guestagent::Client> client) : client_(std::move(client)) {}

base::Result<guestagent::Cluster> GuestClient::Cluster(const base::Context& ctx,
                                                       const std::string& resource) {
  return client_->Cluster(ctx, resource);
}

base::Result<bool> GuestClient::AppActive(const base::Context& ctx, const std::string& unit) {
  return client_->AppActive(ctx, unit);
}

base::Result<bool> GuestClient::AppHealth(const base::Context& ctx, const std::string& url) {
  return client_->AppHealth(ctx, url);
}

base::Result<std::string> GuestClient::AppHealthOf(const base::Context& ctx,
                                                   const std::string& app) {
  return client_->AppHealthOf(ctx, app);
}

base::Result<std::string> GuestClient::MDNSPublished(const base::Context& ctx) {
  return client_->MDNSPublished(ctx);
}

base::Result<std::string> GuestClient::MDNSOther(const base::Context& ctx) {
  return client_->MDNSOther(ctx);
}

base::Result<std::string> GuestClient::VIP(const base::Context& ctx, const std::string& dev) {
  return client_->VIP(ctx, dev);
}

std::string GuestClient::Bundle() { return client_->Bundle(); }

base::Status GuestClient::DashboardAlerts(const base::Context& ctx,
                                          const std::vector<notify::Record>& records) {
  return client_->DashboardAlerts(ctx, records);
}

// DashboardAlerts does not ask this itself; a caller that depends on the answer has to ask first.
bool GuestClient::SupportsDashboardAlerts() { return client_->SupportsDashboardAlerts(); }

base::Status GuestClient::DashboardCatalog(const base::Context& ctx,
                                           const dashboard::Catalog& catalog) {
  return client_->DashboardCatalog(ctx, catalog);
}

bool GuestClient::SupportsDashboardCatalog() { return client_->SupportsDashboardCatalog(); }

// The figures come back through `out` and the status tells only whether the call worked, so check
// it before using them.
base::Status GuestClient::Resources(const base::Context& ctx,
                                    const std::map<std::string, std::string>& apps,
                                    std::string_view data_dir, bool soak,
                                    telemetry::NodeResources& out) {
  return client_->Resources(ctx, apps, data_dir, soak, out);
}

}  // namespace pelmor::host
