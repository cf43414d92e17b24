// The doctor: one answer to whether this machine is doing its job, as judged rows (network, data
// disk, guest, role, replication, service address, names, remote name, volume, updates,
// certificate).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/host/core/check_row.h"
#include "agent/host/core/config.h"
#include "agent/host/core/doctor_facts.h"
#include "agent/host/core/status_reader.h"
#include "agent/host/status.h"
#include "agent/nic/inventory.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "shared/api/directive.h"
#include "shared/api/local_status.h"
#include "shared/model/cluster.h"
#include "shared/routes/hostname.h"

namespace pelmor::host {

inline constexpr base::Duration kDoctorBudget = std::chrono::seconds(20);
inline constexpr base::Duration kCertWarnBefore = std::chrono::hours(24 * 14);

// The deployment's names the rows speak of.
struct doctorNames {
  std::string appliance_local = routes::kApplianceLocalName;  // the appliance's .local name
  std::string nesk_domain;                                    // the name service's domain
};

std::vector<Check> judgeDoctor(const doctorFacts& f, const doctorNames& names = {});
Check certCheck(const std::string& pem, const std::optional<base::Error>& err, base::Time now);
api::DirectiveOutcome doctorOutcome(const api::Directive& d, const std::vector<Check>& rows);

// The doctor's sources beside the configuration and the guest; each may be absent, and then its
// facts stay empty.
struct doctorSources {
  // The adapter's state: up, wireless (of the bridge's physical member for the product's bridge).
  std::function<void(const std::string& adapter, doctorFacts& f)> adapter;
  // The leaser's refusal and its fix.
  std::function<std::pair<std::string, std::string>()> refusal;
  // The name-service runner's fields, once the flock is registered.
  std::function<void(doctorFacts& f)> nesk;
  // The guest's image store (free, total) and its certificate; none when the guest cannot say.
  std::function<std::optional<base::Result<std::pair<int64_t, int64_t>>>(const base::Context&)>
      storage_free;
  std::function<std::optional<base::Result<std::string>>(const base::Context&)> read_cert;
};

// The adapter source over the host's inventory: up and wireless, the bridge's answer being its
// physical member's.
std::function<void(const std::string& adapter, doctorFacts& f)> adapterFacts(
    const nic::Inventory& inventory);

// The rows name the name service's domain of `cfg`; the app updates are the catalog's.
api::DirectiveOutcome applyDoctor(const Config& cfg, const base::Context& ctx,
                                  const api::Directive& d, StatusReader* guest,
                                  const doctorSources& sources);

}  // namespace pelmor::host
