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

#include "agent/host/check_row.h"
#include "agent/host/config.h"
#include "agent/host/status.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "shared/api/directive.h"
#include "shared/model/cluster.h"

namespace pelmor::host {

inline constexpr base::Duration kDoctorBudget = std::chrono::seconds(20);
inline constexpr base::Duration kCertWarnBefore = std::chrono::hours(24 * 14);

// Everything the judgement needs; a fact whose source says nothing stays empty, which the rows
// read as absent.
struct doctorFacts {
  std::string parent;
  bool bridge = false;
  bool ipvtap = false;
  bool wireless = false;
  bool parent_up = false;
  std::string refused, refused_fix;
  bool diskless = false;
  int64_t peers = 0;
  std::string data_disk;
  bool disk_found = false;
  std::optional<base::Error> guest_err;
  model::Cluster cluster;
  std::string probe;
  bool healthy = false;
  std::string held_vip;
  std::string flock_name;
  std::string published, other;
  bool vol_asked = false;
  int64_t vol_free = 0, vol_tot = 0;
  std::optional<base::Error> vol_err;
  bool cert_asked = false;
  std::string cert_pem;
  std::optional<base::Error> cert_err;
  base::Time now{};
  std::string nesk, nesk_addr, nesk_resolves, nesk_note;
  std::vector<api::AppUpdate> updates;
};

// The deployment's names the rows speak of.
struct doctorNames {
  std::string appliance_local = "pelmor.local";  // the appliance's .local name
  std::string nesk_domain;                       // the name service's domain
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
  // Installed apps with a newer release.
  std::function<std::vector<api::AppUpdate>()> updates;
  // The guest's image store (free, total) and its certificate; none when the guest cannot say.
  std::function<std::optional<base::Result<std::pair<int64_t, int64_t>>>(const base::Context&)>
      storage_free;
  std::function<std::optional<base::Result<std::string>>(const base::Context&)> read_cert;
};

api::DirectiveOutcome applyDoctor(const Config& cfg, const base::Context& ctx,
                                  const api::Directive& d, StatusReader* guest,
                                  const doctorSources& sources, const doctorNames& names = {});

}  // namespace pelmor::host
