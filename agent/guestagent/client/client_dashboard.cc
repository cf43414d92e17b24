// The client's dashboard verbs: each sends one view of the host's, which the guest lays out for
// the dashboard.
#include "agent/guestagent/client/client.h"

namespace pelmor::guestagent {

base::Status Client::DashboardHandoff(const base::Context& ctx, const dashboard::Handoff& handoff) {
  return conn_.Call(ctx, "dashboard.handoff", handoff);
}

base::Status Client::DashboardNesk(const base::Context& ctx, const dashboard::Nesk& nesk) {
  return conn_.Call(ctx, "dashboard.nesk", nesk);
}

base::Status Client::DashboardBackup(const base::Context& ctx, const dashboard::Backup& backup) {
  return conn_.Call(ctx, "dashboard.backup", backup);
}

base::Status Client::DashboardCatalog(const base::Context& ctx, const dashboard::Catalog& catalog) {
  return conn_.Call(ctx, "dashboard.catalog", catalog);
}

base::Status Client::DashboardAlerts(const base::Context& ctx,
                                     const std::vector<notify::Record>& records) {
  return conn_.Call(ctx, "dashboard.alerts", records);
}

}  // namespace pelmor::guestagent
