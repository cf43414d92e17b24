// The link tool of a Windows host: netsh, PowerShell's adapter cmdlets and pnputil through the
// process runner, each failure worded by the first non-empty line of the tool's output. The two
// answers only Windows' own calls give (the session of the process, the Network Connections
// folder's verbs through COM) come from a WindowsShell.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/nic/link_tool.h"
#include "base/runner.h"
#include "base/time.h"

namespace pelmor::nic {

class WindowsShell {
 public:
  virtual ~WindowsShell() = default;
  virtual bool SessionZero() = 0;
  virtual base::Status InvokeVerb(const std::string& verb,
                                  const std::vector<std::string>& names) = 0;
};

// The longest wait for `netsh bridge ?`; past it the probe reads as an empty set.
inline constexpr base::Duration kProbeBound = std::chrono::seconds(30);

class WindowsLinkTool final : public LinkTool {
 public:
  // `runner` and `shell` outlive this. Made once per process: it keeps the probe's answer.
  WindowsLinkTool(base::CommandRunner& runner, WindowsShell& shell,
                  base::Duration probe_bound = kProbeBound)
      : runner_(&runner), shell_(&shell), probe_bound_(probe_bound) {}

  base::Status LinkUp(const base::Context& ctx, const std::string& dev) override;
  base::Status AddAddr(const base::Context& ctx, const Addr& addr) override;
  base::Status AddRoute(const base::Context& ctx, const Route& route) override;
  // Windows makes the TAP adapter and the bridge only at install, effective after a restart.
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
  bool Lacks(std::string_view word) override;
  bool SessionZero() override { return shell_->SessionZero(); }
  base::Status InvokeVerb(const std::string& verb, const std::vector<std::string>& names) override {
    return shell_->InvokeVerb(verb, names);
  }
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

  // The runners of the two tools: the trimmed output, or the first line of a failure's.
  base::Result<std::string> powershell(const base::Context& ctx, const std::string& command);
  base::Status netsh(const base::Context& ctx, std::vector<std::string> args);

 private:
  base::Result<std::string> runTool(const base::Context& ctx, std::vector<std::string> argv);

  base::CommandRunner* runner_;
  WindowsShell* shell_;
  base::Duration probe_bound_;
  std::once_flag probe_once_;
  std::set<std::string> bridge_commands_;
};

}  // namespace pelmor::nic
