/*
 * Changes adapters, addresses, routes and bridges by running one external tool per step and
 * turning its result into a status. The netsh and PowerShell operations pass through a shared
 * runner that trims the output or shapes the error; device removal also calls pnputil directly.
 * Operations that would create or delete links at run time fail at once without starting anything.
 * The only state changed after construction is the cached list of netsh bridge commands, filled by
 * the first question about it.
 */
#include "agent/nic/windows_link_tool.h"

#include <fmt/format.h>

#include "agent/nic/adapter.h"
#include "agent/nic/first_line.h"
#include "agent/nic/ipv4.h"
#include "agent/nic/windows_commands.h"
#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::nic {

base::Result<std::string> WindowsLinkTool::runTool(const base::Context& ctx,
                                                   std::vector<std::string> argv) {
  base::RunResult result = runner_->Run(ctx, std::move(argv));
  if (!result.ok()) {
    // The status error is the text to fall back on when the tool printed nothing, and it is also
    // wrapped as the cause, so callers can still inspect it.
    return base::Fail(base::Error::Wrapping(firstLine(result.output, result.status.error()),
                                            {result.status.error()}));
  }
  return std::string(base::TrimSpace(result.output));
}

base::Result<std::string> WindowsLinkTool::powershell(const base::Context& ctx,
                                                      const std::string& command) {
  return runTool(ctx, powershellArgv(command));
}

base::Status WindowsLinkTool::netsh(const base::Context& ctx, std::vector<std::string> args) {
  base::Result<std::string> output = runTool(ctx, netshArgv(std::move(args)));
  if (!output) return base::Fail(output.error());
  return {};
}

namespace {

// Puts `what` in front of a failure, to name the bridge step that failed; success passes through
// unchanged.
base::Status wrapped(base::Status status, std::string_view what) {
  if (!status) return base::Fail(base::Wrapf(status.error(), "{}", what));
  return {};
}

base::Status dropOutput(const base::Result<std::string>& output) {
  if (!output) return base::Fail(output.error());
  return {};
}

}  // namespace

base::Status WindowsLinkTool::LinkUp(const base::Context& ctx, const std::string& dev) {
  return netsh(ctx, {"interface", "set", "interface", "name=" + dev, "admin=enabled"});
}

base::Status WindowsLinkTool::AddAddr(const base::Context& ctx, const Addr& addr) {
  std::optional<IPv4Prefix> prefix = ParseIPv4Prefix(addr.cidr);
  if (!prefix) return base::Fail(base::Error(PrefixError(addr.cidr)));
  // This has to come before the address is added: without coexistence, a static address on an
  // interface configured by DHCP takes the place of DHCP, and the host could lose its lease. If
  // the address step then fails, the setting stays enabled.
  if (base::Status coexist =
          netsh(ctx, {"interface", "ipv4", "set", "interface", "interface=" + addr.dev,
                      "dhcpstaticipcoexistence=enabled"});
      !coexist) {
    return wrapped(coexist, fmt::format("dhcpstaticipcoexistence on {}", addr.dev));
  }
  // store=active keeps the address out of the persistent store, so it is gone after a restart and
  // must be added again. skipassource=true keeps Windows from choosing it as the source of
  // outgoing traffic unless a program binds to it.
  return netsh(ctx, {"interface", "ipv4", "add", "address", "name=" + addr.dev,
                     "address=" + prefix->addr.String(), "mask=" + MaskOf(prefix->bits),
                     "store=active", "skipassource=true"});
}

base::Status WindowsLinkTool::AddRoute(const base::Context& ctx, const Route& route) {
  return netsh(ctx, {"interface", "ipv4", "add", "route", "prefix=" + route.dst + "/32",
                     "interface=" + route.dev, "nexthop=0.0.0.0", "store=active"});
}

base::Status WindowsLinkTool::CreateTap(const base::Context&, const std::string& dev) {
  return base::Fail(base::Errorf(
      "no adapter named {}: the TAP adapter comes with the tap-windows6 driver, at install",
      base::Quote(dev)));
}

base::Status WindowsLinkTool::JoinBridge(const base::Context&, const std::string& dev,
                                         const std::string& bridge) {
  return base::Fail(base::Errorf(
      "{} is not a member of {}: the bridge is built with its TAP at install and carries it only "
      "after a restart",
      dev, bridge));
}

// Both members are given at creation and identified by GUID, so renaming an adapter does not
// affect this call.
base::Status WindowsLinkTool::CreateBridge(const base::Context& ctx, const std::string& member_guid,
                                           const std::string& tap_guid) {
  return wrapped(netsh(ctx, {"bridge", "create", member_guid, tap_guid}), "netsh bridge create");
}

base::Status WindowsLinkTool::AddToBridge(const base::Context& ctx, const std::string& name,
                                          const std::string& bridge_guid) {
  return wrapped(netsh(ctx, {"bridge", "add", name, "to", bridge_guid}),
                 fmt::format("netsh bridge add {}", name));
}

base::Status WindowsLinkTool::RemoveFromBridge(const base::Context& ctx, const std::string& name,
                                               const std::string& bridge_guid) {
  return wrapped(netsh(ctx, {"bridge", "remove", name, "from", bridge_guid}),
                 fmt::format("netsh bridge remove {}", name));
}

base::Status WindowsLinkTool::DestroyBridge(const base::Context& ctx,
                                            const std::string& bridge_guid) {
  return wrapped(netsh(ctx, {"bridge", "destroy", bridge_guid}), "netsh bridge destroy");
}

bool WindowsLinkTool::Lacks(std::string_view word) {
  // The probe runs once for this object, and concurrent callers wait for it to finish. It uses a
  // background context rather than a caller's, because one caller's cancellation would otherwise
  // leave an empty answer cached for everyone after it.
  std::call_once(probe_once_, [this] {
    // Every bridge operation waits for this answer, so it is bounded; a probe that times out or
    // fails lacks nothing, and netsh's own failure is reported later.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), probe_bound_);
    base::RunResult result = runner_->Run(ctx, netshArgv({"bridge", "?"}));
    // Done is tested before cancel(), which would itself make the context done and discard every
    // answer. The exit status is not consulted: output without a command list simply yields a set
    // without "show", which lacks nothing.
    if (!ctx.Done()) bridge_commands_ = netshBridgeCommands(result.output);
    cancel();
  });
  return lacks(bridge_commands_, word);
}

// Several registry values come back joined by commas, and an empty string means that no property
// has this keyword. A name that matches no adapter is an error instead.
base::Result<std::string> WindowsLinkTool::ReadSetting(const base::Context& ctx,
                                                       const std::string& name,
                                                       const std::string& keyword) {
  return powershell(ctx, readSettingCommand(name, keyword));
}

// Writes the registry value 0 without reading the old one, so a caller that wants to restore the
// setting must call ReadSetting first.
base::Status WindowsLinkTool::SettingOff(const base::Context& ctx, const std::string& name,
                                         const std::string& keyword) {
  return dropOutput(powershell(ctx, settingOffCommand(name, keyword)));
}

base::Status WindowsLinkTool::SetSetting(const base::Context& ctx, const std::string& name,
                                         const std::string& keyword, const std::string& value) {
  return dropOutput(powershell(ctx, setSettingCommand(name, keyword, value)));
}

base::Status WindowsLinkTool::Rename(const base::Context& ctx, const std::string& name,
                                     const std::string& new_name) {
  return dropOutput(powershell(ctx, renameCommand(name, new_name)));
}

base::Status WindowsLinkTool::PinMAC(const base::Context& ctx, const std::string& name,
                                     const std::string& mac) {
  return dropOutput(powershell(ctx, pinMACCommand(name, mac)));
}

// Removal takes two steps because pnputil knows devices by instance ID, not by adapter name. The
// name must therefore still resolve when this is called.
base::Status WindowsLinkTool::RemoveDevice(const base::Context& ctx, const std::string& name) {
  base::Result<std::string> instance = powershell(ctx, deviceInstanceCommand(name));
  // Empty output counts as a failure too, so pnputil is never started without an ID. In that case
  // there is no error to quote, and the message ends in "<nil>".
  if (!instance || instance->empty()) {
    return base::Fail(base::Errorf("finding {}'s device instance: {}", name,
                                   instance ? std::string("<nil>") : instance.error().message()));
  }
  // Run directly rather than through runTool, so that the message can name the instance ID ahead
  // of the tool's first line of output.
  base::RunResult removed = runner_->Run(ctx, {"pnputil", "/remove-device", *instance});
  if (!removed.ok()) {
    return base::Fail(
        base::Error::Wrapping(fmt::format("pnputil /remove-device {}: {}", *instance,
                                          firstLine(removed.output, removed.status.error())),
                              {removed.status.error()}));
  }
  return {};
}

}  // namespace pelmor::nic

namespace pelmor::nic {

// Windows builds the guest's network only as the bridge the install made; nothing of the other
// kinds exists there, and the `ip` tool does not either.
base::Status WindowsLinkTool::CreateMacvtap(const base::Context&, const std::string&,
                                            const std::string&) {
  return base::Fail(base::Error(kErrUnsupported));
}

base::Status WindowsLinkTool::CreateIpvtap(const base::Context&, const std::string&,
                                           const std::string&, const std::string&) {
  return base::Fail(base::Error(kErrUnsupported));
}

base::Status WindowsLinkTool::DeleteLink(const base::Context&, const std::string&) {
  return base::Fail(base::Error(kErrUnsupported));
}

base::Result<std::string> WindowsLinkTool::Ip(const base::Context&, std::vector<std::string>) {
  return base::Fail(base::Error(kErrUnsupported));
}

// There are no network namespaces here, so the answer is false for every name rather than an
// error.
bool WindowsLinkTool::NamespaceExists(const std::string&) { return false; }

// The caller's `bridge` flag alone decides: nothing is looked up, and `parent` serves only the
// message.
base::Status WindowsLinkTool::SubstrateBuildable(const std::string& parent, bool bridge) {
  if (bridge) return {};
  return base::Fail(base::Errorf(
      "{} is not pelmor's bridge: on Windows the guest's network is {}, built at install and in "
      "use after a restart -- reinstall to build it again",
      parent, base::Quote(kBridgeName)));
}

}  // namespace pelmor::nic
