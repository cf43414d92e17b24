/*
 * Builds the Linux network for a host: the environment yields the hardware link kinds, the
 * inventory is set up with them, and the link tool works with that same inventory.
 */
#include "agent/host/network/host_network.h"
#include "agent/nic/linux_inventory.h"
#include "agent/nic/linux_link_tool.h"
#include "base/strings.h"

namespace pelmor::host {
namespace {

nic::LinuxInventoryOptions optionsFrom(const Environment& env) {
  nic::LinuxInventoryOptions options;
  std::string kinds = env.Get(kHardwareLinksEnv);
  // The second key is read only when the first gives an empty string; the two lists are never
  // merged.
  if (kinds.empty()) kinds = env.Get(kHardwareLinksConfig);
  for (const std::string& kind : base::Split(kinds, ",")) {
    if (!kind.empty()) options.hardware_kinds.insert(kind);
  }
  return options;
}

// rtnetlink for the inventory, `ip` and `ethtool` for the changes and the host routes.
class linuxNetwork final : public SystemNetwork {
 public:
  linuxNetwork(base::CommandRunner& runner, const Environment& env)
      : inventory_(optionsFrom(env)), tool_(runner, inventory_), routes_(runner) {}

  nic::AdapterInventory& adapters() override { return inventory_; }
  nic::LinkTool& tool() override { return tool_; }
  const platform::Routes& routes() const override { return routes_; }

 private:
  // Must stay declared before tool_, whose constructor takes it: members are initialised in
  // declaration order, whatever the order of the initialiser list.
  nic::LinuxInventory inventory_;
  nic::LinuxLinkTool tool_;
  platform::Routes routes_;
};

}  // namespace

std::unique_ptr<SystemNetwork> thisSystemNetwork(base::CommandRunner& runner,
                                                 const Environment& env) {
  return std::make_unique<linuxNetwork>(runner, env);
}

}  // namespace pelmor::host
