#include "agent/host/network/host_network.h"
#include "agent/nic/windows_inventory.h"
#include "agent/nic/windows_link_tool.h"
#include "agent/nic/windows_shell.h"
#include "base/registry/registry.h"

namespace pelmor::host {
namespace {

// The IP Helper for the reads, netsh, PowerShell and the Network Connections folder for the
// changes; Windows has no `ip`, so no host routes.
class windowsNetwork final : public SystemNetwork {
 public:
  explicit windowsNetwork(base::CommandRunner& runner) : tool_(runner, shell_) {}

  nic::AdapterInventory& adapters() override { return inventory_; }
  nic::LinkTool& tool() override { return tool_; }
  const platform::Routes& routes() const override { return routes_; }

 private:
  nic::WindowsInventory inventory_{registry::SystemRegistry()};
  nic::SystemShell shell_;
  nic::WindowsLinkTool tool_;
  platform::Routes routes_ = platform::Routes::Unsupported();
};

}  // namespace

std::unique_ptr<SystemNetwork> thisSystemNetwork(base::CommandRunner& runner, const Environment&) {
  return std::make_unique<windowsNetwork>(runner);
}

}  // namespace pelmor::host
