/*
 * Turns two observations about the host's network into notifications. On each pass tick strips the
 * prefix length from the guest's address, compares it with the remembered one, stores a change in
 * memory and on disk, and fires an alert unless this is the first address seen. The fast-card half
 * keeps no state: checksumTurnedOff reads the offload record, and fastNICAlert combines that with
 * the link speed and a platform's advice text.
 */
#include "agent/host/network/address_watch.h"

#include <fmt/format.h>

#include "agent/host/core/fire_alert.h"
#include "agent/nic/windows_commands.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::host {
namespace {

// The order is a priority: tick stops at the first tool whose service runs, so with both running
// the alert names Tailscale.
constexpr RemoteTool kTools[] = {{"Tailscale", "tailscaled", "Tailscale"},
                                 {"NetBird", "netbird", "netbird"}};

// In bits per second. The comparison is strict, so a card at exactly 1 Gbit/s does not count as
// fast.
constexpr uint64_t kFastNIC = 1'000'000'000;

}  // namespace

// With an empty tool the body ends after the sentence about bookmarks.
notify::Alert addressMoved(const std::string& was, const std::string& now,
                           const std::string& tool) {
  std::string body = fmt::format(
      "Pelmor's address is now {}; it was {}. Anything set to the old address, such as a "
      "bookmark, needs the new one.",
      now, was);
  if (!tool.empty()) {
    body += fmt::format(
        " To reach Pelmor from away, set up its route in {} again with the new address: {}", tool,
        kRemoteAccessDocs);
  }
  return {"address-moved", "event", "warning", "Pelmor: its address on your home network changed",
          body};
}

void addressWatch::tick(const base::Context& ctx, const VipAnswer& vip, notify::Notifier* n,
                        const base::Logf& logf) {
  // A failed or empty reading leaves the remembered address alone, so an outage between two equal
  // readings is not taken for a move.
  if (vip.err || vip.cidr.empty()) return;
  const std::string addr = vip.cidr.substr(0, vip.cidr.find('/'));
  // The file is read once, at the first usable reading. If it is missing or unreadable, last_
  // stays empty and this address counts as a first sighting. Trimming removes the newline that the
  // write below adds.
  if (!loaded_) {
    if (base::Result<std::string> text = base::ReadFile(path_)) {
      last_ = std::string(base::TrimSpace(*text));
    }
    loaded_ = true;
  }
  if (addr == last_) return;
  // Memory is updated before the write, so a failed write does not repeat the alert on every pass.
  // The next start compares with whatever the file then holds.
  const std::string was = std::exchange(last_, addr);
  if (base::Status w = atomicfile::Write(path_, addr + "\n", 0644, 0755); !w) {
    logf("address: remember {}: {}", addr, w.error());
  }
  if (was.empty()) return;
  logf("address: Pelmor's address moved from {} to {}", was, addr);
  std::string tool;
  for (const RemoteTool& t : kTools) {
    // Calling an empty std::function throws, so without a running_ check no tool is named.
    if (running_ && running_(serviceOf(t))) {
      tool = t.name;
      break;
    }
  }
  fireAlert(ctx, n, logf, addressMoved(was, addr, tool));
}

// psQuote makes the name one PowerShell literal, so that spaces and apostrophes survive pasting:
// Kate's NIC becomes 'Kate''s NIC'.
std::string windowsChecksumAdvice(const std::string& member) {
  return fmt::format(
      "To try it back on: in PowerShell as administrator, Set-NetAdapterAdvancedProperty -Name {} "
      "-RegistryKeyword '*IPChecksumOffloadIPv4' -RegistryValue 3 -- then check "
      "Get-NetIPAddress -InterfaceAlias 'Pelmor bridge'. If its address shows PrefixOrigin "
      "WellKnown, the network did not take it: set the value back to 0.",
      nic::psQuote(member));
}

// The offload is switched on the member, but the address to check sits on the bridge, hence two
// device names.
std::string linuxChecksumAdvice(const std::string& member_dev, const std::string& bridge_dev) {
  return fmt::format(
      "To try it back on: as root, ethtool -K {} rx on tx on -- then check ip -4 address show dev "
      "{}. If it shows no address, the network did not take it: turn it back off with ethtool -K "
      "{} rx off tx off.",
      member_dev, bridge_dev, member_dev);
}

// Only the first of the comma-separated values decides: "2,3" gives 2 and counts as turned off,
// while "0" and ",3" do not.
bool checksumTurnedOff(const nic::Offload& record) {
  if (record.keyword != nic::kChecksumKeyword) return false;
  const std::string first = record.value.substr(0, record.value.find(','));
  return !first.empty() && first != "0";
}

std::pair<notify::Alert, bool> fastNICAlert(const std::string& member, uint64_t bits_per_second,
                                            bool checksum_off, const std::string& advice) {
  const notify::Alert resolved{
      "fast-nic", "resolved", "",
      "Pelmor: the network card is no longer faster than Pelmor's network setting allows for", ""};
  // This comes before the speed test, so having no member closes an open advisory even when the
  // speed is 0. With a member, a speed of 0 is taken as unknown and neither opens nor closes
  // anything.
  if (member.empty()) return {resolved, true};
  if (bits_per_second == 0) return {{}, false};
  // The advice is about the offload the bridge build turned off: without that, a fast card has
  // nothing to try.
  if (bits_per_second <= kFastNIC || !checksum_off) return {resolved, true};
  return {{"fast-nic", "open", "info",
           "Pelmor: this computer's network card is faster than Pelmor's network setting allows "
           "for",
           fmt::format("{} runs at {:.1f} Gbit/s, and setting up Pelmor turned its IPv4 checksum "
                       "offload off, which can hold transfers below that speed. {}",
                       member, static_cast<double>(bits_per_second) / 1e9, advice)},
          true};
}

}  // namespace pelmor::host
