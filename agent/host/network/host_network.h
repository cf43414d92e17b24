// The host's network layer on this machine, made once per run: the adapter inventory, the link
// tool, the convergence, the bridge for a member swap and the host routes, handed to bring-up
// and to the observe loop.
#pragma once

#include <memory>

#include "agent/host/core/config.h"
#include "agent/host/core/environment.h"
#include "agent/host/machine/bring_up_machine.h"
#include "agent/host/network/network.h"
#include "agent/host/network/network_keeper.h"
#include "agent/host/network/reparent.h"
#include "agent/nic/adapter_inventory.h"
#include "agent/nic/bridge.h"
#include "agent/nic/link_tool.h"
#include "agent/platform/routes.h"
#include "base/runner.h"

namespace pelmor::host {

// Link kinds, comma-separated, that count as the PC's own hardware adapters besides those
// without a kind; for a pretend LAN whose NIC is a veth. Read from the process's environment, else
// from the node's configuration, where an install run with it set records it (as every PELMOR_
// variable, without the prefix), so that the node's services count the same links whoever
// starts them.
inline constexpr char kHardwareLinksEnv[] = "PELMOR_HARDWARE_LINKS";
inline constexpr char kHardwareLinksConfig[] = "HARDWARE_LINKS";

// The system's own layer under the host network: its adapter inventory, its link tool and its
// host routes (host_network_linux.cc, host_network_windows.cc).
class SystemNetwork {
 public:
  virtual ~SystemNetwork() = default;
  virtual nic::AdapterInventory& adapters() = 0;
  virtual nic::LinkTool& tool() = 0;
  virtual const platform::Routes& routes() const = 0;
};

// This machine's, running its tools through `runner`, which outlives it.
std::unique_ptr<SystemNetwork> thisSystemNetwork(base::CommandRunner& runner,
                                                 const Environment& env);

class HostNetwork {
 public:
  // `runner` and `machine` outlive this.
  HostNetwork(base::CommandRunner& runner, GuestMachine& machine, const Environment& env);

  // What bring-up's wait uses, for this Config.
  NetworkLayer layer(const Config& config, Environment& env, const base::Logf& logf);
  // The member swap and the rebuild for a re-parent; the caller adds the rest.
  ReparentDeps reparentDeps(const Config& config, const base::Logf& logf);
  NetworkKeeper& keeper() { return keeper_; }
  const nic::Inventory& inventory() const { return inventory_; }
  nic::AdapterInventory& adapters() { return system_->adapters(); }

 private:
  std::unique_ptr<SystemNetwork> system_;
  nic::Inventory inventory_;
  nic::Substrate substrate_;
  nic::Bridges bridges_;
  NetworkKeeper keeper_;
  GuestMachine* machine_;
};

}  // namespace pelmor::host
