#include <windows.h>

#include "agent/host/network/host_network.h"
#include "agent/nic/windows_link_tool.h"
#include "base/windows_pending.h"

namespace pelmor::host {
namespace {

// The IP Helper inventory is not built yet: every read answers "none", as the interface has a
// read that cannot reach the system answer, and the change notification, the one read that can
// fail, says so. Bring-up then finds no usable device and waits degraded.
class pendingInventory final : public nic::AdapterInventory {
 public:
  std::vector<nic::Adapter> Adapters() override { return {}; }
  std::vector<nic::Adapter> OrdinaryAdapters() override { return {}; }
  std::vector<nic::StackRow> Stack() override { return {}; }
  bool IsBridgeDevice(const nic::Adapter&) override { return false; }
  bool IsHardware(const nic::Adapter&) override { return false; }
  uint64_t SpeedOf(const nic::Adapter&) override { return 0; }
  std::vector<nic::IPv4Prefix> Prefixes4(const nic::Adapter&) override { return {}; }
  std::vector<nic::Route4> Routes4() override { return {}; }
  uint32_t InterfaceMetric(uint32_t) override { return 0; }
  std::string NeighbourMAC(const base::Context&, const nic::Adapter&, const nic::IPv4&) override {
    return "";
  }
  base::Result<std::shared_ptr<nic::LinkChangeQueue>> LinkChanges() override {
    return base::Fail(base::NotBuiltForWindows("network: adapter change notifications"));
  }
};

// The process's session from the system; the Network Connections folder's verbs (COM) are not
// built yet.
class thisShell final : public nic::WindowsShell {
 public:
  bool SessionZero() override {
    DWORD session = 0;
    return ProcessIdToSessionId(GetCurrentProcessId(), &session) && session == 0;
  }
  base::Status InvokeVerb(const std::string& verb, const std::vector<std::string>&) override {
    return base::Fail(
        base::NotBuiltForWindows("network: the Network Connections folder's " + verb));
  }
};

// netsh and PowerShell for the changes; Windows has no `ip`, so no host routes.
class windowsNetwork final : public SystemNetwork {
 public:
  explicit windowsNetwork(base::CommandRunner& runner) : tool_(runner, shell_) {}

  nic::AdapterInventory& adapters() override { return inventory_; }
  nic::LinkTool& tool() override { return tool_; }
  const platform::Routes& routes() const override { return routes_; }

 private:
  pendingInventory inventory_;
  thisShell shell_;
  nic::WindowsLinkTool tool_;
  platform::Routes routes_ = platform::Routes::Unsupported();
};

}  // namespace

std::unique_ptr<SystemNetwork> thisSystemNetwork(base::CommandRunner& runner, const Environment&) {
  return std::make_unique<windowsNetwork>(runner);
}

}  // namespace pelmor::host
