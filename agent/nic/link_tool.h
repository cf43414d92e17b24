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
