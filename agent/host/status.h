// The local status: what the notification-area icon and the command line read of this machine.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/guestagent/client/records_cluster.h"
#include "agent/host/core/config.h"
#include "agent/host/core/status_reader.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "shared/api/directive.h"
#include "shared/api/local_status.h"
#include "shared/api/node_status.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

// The installed apps the catalog offers a newer release of, in catalog order.
std::vector<api::AppUpdate> updates(const Config& cfg);

// The status kind: the local status as JSON in the outcome's detail. `n` counts attention only
// when it is the alert store.
api::DirectiveOutcome applyStatus(const Config& cfg, const api::Directive& d, notify::Notifier* n);

// Asks the guest (5 s) for the address on VIP_DEV; an empty answer without asking when unset.
VipAnswer readVIP(const Config& cfg, const base::Context& ctx, StatusReader& guest);

struct NodeSnapshot {
  api::NodeStatus status;
  guestagent::Cluster cluster;
  std::string url;                 // the health URL probed, empty when none
  std::optional<base::Error> err;  // only the replication question's failure
};
// The node status of this tick. Every question but the replication state may fail and leaves
// its field empty; the whole snapshot runs under one 5 s limit.
NodeSnapshot snapshot(const Config& cfg, const base::Context& ctx, StatusReader& guest,
                      const VipAnswer& vip, const std::string& system);

// The bound of reading the apps' statuses again on the tick the node turns to serving.
inline constexpr base::Duration kAppStatusRead = std::chrono::seconds(5);
// The installed apps' statuses; their state and health only when serving.
std::vector<api::AppStatus> appStatuses(const Config& cfg, const base::Context& ctx,
                                        StatusReader& guest, bool serving);
// Fills published_name and other_pelmor from the guest's answers.
void mdnsNames(const base::Context& ctx, StatusReader& guest, api::NodeStatus& st);
// The apps= part of the loop's status line: name@manifest, "!unhealthy" marked, comma-joined.
std::string appLog(const std::vector<api::AppStatus>& apps);

}  // namespace pelmor::host
