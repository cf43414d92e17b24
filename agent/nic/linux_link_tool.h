// The link tool of a Linux host: `ip` and `ethtool` through the process runner, each failure
// worded by the first line of the tool's output. Friendly names are resolved to interface names
// through the inventory; a device made under a friendly name Linux refuses gets an interface name
// of its letters and digits, lower case, cut to 15 ("pelmorguestlink"), and the name as alias.
// A bridge built here also takes its member's IPv4 addresses and routes, so that, as on Windows,
// the bridge carries the host's IP; taking it down gives them back to the remaining member.
#pragma once

#include <string>
#include <vector>

#include "agent/nic/link_tool.h"
#include "agent/nic/linux_inventory.h"
#include "base/runner.h"

namespace pelmor::nic {

// The interface name Linux gets for a friendly name: its ASCII letters and digits, lower case,
// at most 15 of them.
std::string interfaceNameFor(const std::string& name);

class LinuxLinkTool final : public LinkTool {
 public:
  // `runner` and `inventory` outlive this.
  LinuxLinkTool(base::CommandRunner& runner, LinuxInventory& inventory)
      : runner_(&runner), inventory_(&inventory) {}

  base::Status LinkUp(const base::Context& ctx, const std::string& dev) override;
  base::Status AddAddr(const base::Context& ctx, const Addr& addr) override;
  base::Status AddRoute(const base::Context& ctx, const Route& route) override;
  base::Status CreateTap(const base::Context& ctx, const std::string& dev) override;
  base::Status JoinBridge(const base::Context& ctx, const std::string& dev,
                          const std::string& bridge) override;
  base::Status CreateMacvtap(const base::Context& ctx, const std::string& dev,
                             const std::string& parent) override;
  base::Status CreateIpvtap(const base::Context& ctx, const std::string& dev,
                            const std::string& parent, const std::string& ns) override;
  base::Status DeleteLink(const base::Context& ctx, const std::string& dev) override;
  base::Result<std::string> Ip(const base::Context& ctx, std::vector<std::string> args) override;
  bool NamespaceExists(const std::string& ns) override;
  base::Status SubstrateBuildable(const std::string& parent, bool bridge) override;
  base::Status CreateBridge(const base::Context& ctx, const std::string& member_guid,
                            const std::string& tap_guid) override;
  base::Status AddToBridge(const base::Context& ctx, const std::string& name,
                           const std::string& bridge_guid) override;
  base::Status RemoveFromBridge(const base::Context& ctx, const std::string& name,
                                const std::string& bridge_guid) override;
  base::Status DestroyBridge(const base::Context& ctx, const std::string& bridge_guid) override;
  // `ip` has every bridge command, so the Network Connections fallback is never taken.
  bool Lacks(std::string_view) override { return false; }
  bool SessionZero() override { return false; }
  base::Status InvokeVerb(const std::string& verb, const std::vector<std::string>& names) override;
  base::Result<std::string> ReadSetting(const base::Context& ctx, const std::string& name,
                                        const std::string& keyword) override;
  base::Status SettingOff(const base::Context& ctx, const std::string& name,
                          const std::string& keyword) override;
  base::Status SetSetting(const base::Context& ctx, const std::string& name,
                          const std::string& keyword, const std::string& value) override;
  base::Status Rename(const base::Context& ctx, const std::string& name,
                      const std::string& new_name) override;
  base::Status PinMAC(const base::Context& ctx, const std::string& name,
                      const std::string& mac) override;
  base::Status RemoveDevice(const base::Context& ctx, const std::string& name) override;

 private:
  // The tool's output, or its failure worded "<tool> <object>: <first line>".
  base::Result<std::string> run(const base::Context& ctx, std::vector<std::string> argv);
  base::Status exec(const base::Context& ctx, std::vector<std::string> argv);
  std::string ifname(const std::string& name) const;
  // Gives a device made under its interface name the friendly name as alias, and brings it up.
  base::Status namedAndUp(const base::Context& ctx, const std::string& name,
                          const std::string& dev);
  // Moves the IPv4 addresses and the routes that are not the kernel's from one interface to
  // another.
  base::Status moveIPv4(const base::Context& ctx, const std::string& from, const std::string& to);

  base::CommandRunner* runner_;
  LinuxInventory* inventory_;
};

namespace internal {
// A keyword's value in `ethtool -k` output, in the values Windows gives the same setting; ""
// when the device lacks it or cannot change it.
std::string ethtoolSetting(const std::string& output, const std::string& keyword);
}  // namespace internal

}  // namespace pelmor::nic
