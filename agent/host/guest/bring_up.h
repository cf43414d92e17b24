// Taking the guest from possibly running to converged: adopt or launch it, connect and greet
// its control channel, name it, set its time zone and networks, give it its storage and units,
// start its services and wait for quorum when the node replicates.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/guestagent/client/client.h"
#include "agent/host/machine/bring_up_machine.h"
#include "agent/host/core/config.h"
#include "agent/host/machine/connect.h"
#include "agent/host/guest/guest_client.h"
#include "agent/platform/guest.h"
#include "agent/platform/qemu_spec.h"
#include "agent/platform/routes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace pelmor::host {

// Wrapped by every bring-up whose control channel could not be dialled, reconnected or greeted:
// the guest may still be starting or be wedged, and recovery takes it from there.
inline constexpr base::Sentinel kErrNoChannel{"host: control channel never came up"};

// How often the quorum wait asks the guest.
inline constexpr base::Duration kQuorumPoll = std::chrono::milliseconds(500);

class witnessStarter;

// What the bring-up reaches beyond the configuration.
struct BringUpDeps {
  GuestMachine& machine;
  // The host's route to the guest and the MAC of the host's end of the private link.
  platform::Routes routes;
  ChannelWaits waits;
  // The host's time zone is the zone this file links to.
  std::string localtime = "/etc/localtime";
  // The router of the guest's service address; none: the guest is given none.
  std::function<std::string(const base::Context&)> vip_router = {};
  // With no service address named: the address leased for the guest ("" when none) and whether
  // the host holds its lease; `fresh` is false for an adopted guest. None: nothing is leased.
  std::function<std::pair<std::string, bool>(const base::Context&, bool fresh)> vip_lease = {};
  // Starts the recorded mesh's witness forwarder; none: the hop is not restored.
  witnessStarter* witness = nullptr;
};

struct BroughtUp {
  platform::Guest guest;
  // Greeted; the caller closes it when done.
  std::shared_ptr<GuestClient> client;
  // False when the budget ran out while the replicated resource had no quorum yet: every other
  // step is done and the channel is up, so the caller goes on and observes until quorum comes.
  bool quorate = true;
};

// Fails with "host: launch guest: %w", "host: %w" (the storage specification), an error that
// wraps kErrNoChannel when the channel never came up (also wrapped in "host: bring-up: %w" when
// a dialled guest refused the greeting), or "host: bring-up: %w" for every later step; after the
// client exists, a failure closes it. A launched guest is left running either way.
base::Result<BroughtUp> bringUp(const Config& config, const base::Context& ctx,
                                const platform::QEMUSpec& spec, const base::Logf& log,
                                const BringUpDeps& deps);

namespace internal {

// The guest's network configuration for this node, with the service address and whether the
// host holds its lease.
guestagent::NetConfig bringUpNetConfig(const Config& config, const std::string& service_addr,
                                       bool vip_lease, const std::string& priv_host_mac);

}  // namespace internal
}  // namespace pelmor::host
