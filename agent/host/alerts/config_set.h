// config-set: changes a setting of the running agent and records it in config.env. The one
// setting handled here is the flock's service address, `vip`; setConfigKey also serves the
// backup settings.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/host/core/acts.h"
#include "agent/host/core/check_row.h"
#include "agent/host/core/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "shared/api/directive.h"

namespace pelmor::host {

inline constexpr base::Duration kConfigSetBudget = std::chrono::seconds(600);

// Rewrites `key` in the env file at `path`: every line setting it goes, the new line is appended
// (none for an empty value with `drop_empty`), every other line stays as it was. A value with a
// control character is refused before anything is written: a line feed would add keys of its
// own to the file the agent reads at its next start.
base::Status setConfigKey(const std::string& path, std::string_view key, std::string_view value,
                          bool drop_empty);

// What the service-address change asks of the rest of the agent, handed in so that the act runs
// against fakes.
struct vipDeps {
  // This machine's own IPv4 address with prefix on the adapter named, "" when none.
  std::function<std::string(const std::string& adapter)> host_cidr;
  // The suitability rows of a candidate (with whether something answered ARP for it).
  std::function<std::vector<Check>(const std::string& host_cidr, const std::string& vip,
                                   bool answered)>
      vip_check;
  // Whether something on the LAN answers ARP for the address.
  std::function<bool(const base::Context&, const std::string& address)> address_answers;
  // Clears the service-address leaser's refusal.
  std::function<void()> clear_refusal;
  // Restarts the guest so that it takes the new address.
  std::function<base::Status(const base::Context&)> reboot_guest;
};

// The address with prefix to record, "" for DHCP.
base::Result<std::string> vipSetting(const base::Context& ctx, const std::string& value,
                                     const std::string& host_cidr, const std::string& live,
                                     const vipDeps& deps);
// The first refusing row as the reason, none without one.
base::Status vipRefusal(const std::vector<Check>& checks);

// PELMOR_CONFIG when set, else config.env in the data folder.
std::string configFilePath(const Config& cfg);

api::DirectiveOutcome applyConfigSet(const Config& cfg, const base::Context& ctx,
                                     const api::Directive& d, GuestReader* r, const vipDeps& deps,
                                     const base::Logf& logf);

}  // namespace pelmor::host
