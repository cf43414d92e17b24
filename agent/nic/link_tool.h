// The changing side of the platform's network layer: each operation runs the system's tools
// (netsh, PowerShell and pnputil on Windows; ip and ethtool on Linux) and words a failure by the
// first non-empty line of the tool's output. Nothing is undone on failure. Adapters are named by
// their friendly names, bridges by their identity (`guid`).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pelmor::nic {

// An address the host must hold.
struct Addr {
  std::string cidr = {};  // the host's address and prefix length, 10.0.0.1/24
  std::string dev = {};
  friend bool operator==(const Addr&, const Addr&) = default;
};

// A host route the host must hold.
struct Route {
  std::string dst = {};  // one IPv4 address, without a length
  std::string dev = {};
  std::string src = {};  // the host's own address on dev; Windows does not use it
  friend bool operator==(const Route&, const Route&) = default;
};

// What a platform answers for every operation it cannot carry out at run time.
inline constexpr base::Sentinel kErrUnsupported{"unsupported operation"};

class LinkTool {
 public:
  virtual ~LinkTool() = default;

  // Host link commands.
  virtual base::Status LinkUp(const base::Context& ctx, const std::string& dev) = 0;
  virtual base::Status AddAddr(const base::Context& ctx, const Addr& addr) = 0;
  virtual base::Status AddRoute(const base::Context& ctx, const Route& route) = 0;
  virtual base::Status CreateTap(const base::Context& ctx, const std::string& dev) = 0;
  virtual base::Status JoinBridge(const base::Context& ctx, const std::string& dev,
                                  const std::string& bridge) = 0;

  // The guest's links without a bridge: a macvtap child of `parent` in bridge mode, an ipvtap
  // child made straight into the namespace `ns`, and a link deleted. Windows has none of them.
  virtual base::Status CreateMacvtap(const base::Context& ctx, const std::string& dev,
                                     const std::string& parent) = 0;
  virtual base::Status CreateIpvtap(const base::Context& ctx, const std::string& dev,
                                    const std::string& parent, const std::string& ns) = 0;
  virtual base::Status DeleteLink(const base::Context& ctx, const std::string& dev) = 0;
  // The `ip` tool with these arguments: its output, or a failure worded by the output's first
  // line alone. Windows has no such tool: kErrUnsupported.
  virtual base::Result<std::string> Ip(const base::Context& ctx, std::vector<std::string> args) = 0;
  // The named network namespace exists; never on Windows.
  virtual bool NamespaceExists(const std::string& ns) = 0;
  // Whether this platform can build the guest's links off `parent` this way: Linux builds all
  // three kinds, Windows only its bridge, made at install.
  virtual base::Status SubstrateBuildable(const std::string& parent, bool bridge) = 0;

  // The bridge by the system's own command.
  virtual base::Status CreateBridge(const base::Context& ctx, const std::string& member_guid,
                                    const std::string& tap_guid) = 0;
  virtual base::Status AddToBridge(const base::Context& ctx, const std::string& name,
                                   const std::string& bridge_guid) = 0;
  virtual base::Status RemoveFromBridge(const base::Context& ctx, const std::string& name,
                                        const std::string& bridge_guid) = 0;
  virtual base::Status DestroyBridge(const base::Context& ctx, const std::string& bridge_guid) = 0;
  // The bridge command lacks this word ("create", "add", "remove", "destroy"), so the bridge must
  // be changed through the Network Connections folder instead.
  virtual bool Lacks(std::string_view word) = 0;
  // The process runs in session 0, where the Network Connections folder builds no bridge.
  virtual bool SessionZero() = 0;
  // Runs one verb of the Network Connections folder on the named connections and waits for it.
  // It takes no context: the folder's verbs cannot be stopped once invoked.
  virtual base::Status InvokeVerb(const std::string& verb,
                                  const std::vector<std::string>& names) = 0;

  // Advanced settings of an adapter: the value(s) of a keyword joined by "," ("" when the adapter
  // lacks it), turning one off (value 0), setting one to a recorded value.
  virtual base::Result<std::string> ReadSetting(const base::Context& ctx, const std::string& name,
                                                const std::string& keyword) = 0;
  virtual base::Status SettingOff(const base::Context& ctx, const std::string& name,
                                  const std::string& keyword) = 0;
  virtual base::Status SetSetting(const base::Context& ctx, const std::string& name,
                                  const std::string& keyword, const std::string& value) = 0;
  virtual base::Status Rename(const base::Context& ctx, const std::string& name,
                              const std::string& new_name) = 0;
  // Overrides the adapter's hardware address (lower-case hexadecimal without separators).
  virtual base::Status PinMAC(const base::Context& ctx, const std::string& name,
                              const std::string& mac) = 0;
  // Removes the adapter's device from the system (the TAP adapter at uninstall).
  virtual base::Status RemoveDevice(const base::Context& ctx, const std::string& name) = 0;
};

}  // namespace pelmor::nic
