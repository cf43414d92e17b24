/*
 * Connects the leaser to the real machine by building its callbacks over the configuration, the
 * network inventory and the guest's links. The callbacks keep the inventory by reference and look
 * up the configured address, the network layout and the links when called, so later changes are
 * seen. quietVIP picks which guest link to switch and is reached through the leaser's quiet
 * callback. The address watch and the network card check use the same state folder, but run apart
 * from the leaser.
 */
#include "agent/host/network/vip_lease_config.h"

#include "agent/host/core/fire_alert.h"
#include "agent/host/machine/guest_spec.h"
#include "agent/host/network/bridge_record.h"
#include "agent/nic/adapter.h"
#include "agent/nic/dhcp_conn.h"
#include "agent/nic/fingerprint.h"
#include "base/tz/location.h"

namespace pelmor::host {
namespace {

// Owns one DHCP client and forwards to it, so the leaser can use the real client and a fake
// through the same interface.
class clientAsker final : public dhcpAsker {
 public:
  explicit clientAsker(nic::DHCPClient c) : c_(std::move(c)) {}
  base::Result<nic::DHCPLease> Discover(const base::Context& ctx, const nic::IPv4& hint) override {
    return c_.Discover(ctx, hint);
  }
  base::Result<nic::DHCPLease> Reboot(const base::Context& ctx, const nic::IPv4& addr) override {
    return c_.Reboot(ctx, addr);
  }
  base::Result<nic::DHCPLease> Request(const base::Context& ctx,
                                       const nic::DHCPLease& offer) override {
    return c_.Request(ctx, offer);
  }

 private:
  nic::DHCPClient c_;
};

std::string bare(const std::string& cidr) { return cidr.substr(0, cidr.find('/')); }

}  // namespace

base::Status quietVIP(const Config& cfg, const nic::Inventory& inventory, const GuestLinks& links,
                      const base::Context& ctx, bool on) {
  const nic::Spec spec = cfg.net->Get().value_or(nic::Spec{});
  const SetLink& set = spec.ipvtap ? links.service : links.system;
  // Silencing always sets the link down. Restoring on the bridge copies the member's state
  // instead: with no member, or one that is down, the guest's link stays down rather than claiming
  // a working network.
  bool up = !on;
  if (up && spec.parent == nic::kBridgeName) {
    const nic::MemberInfo member = inventory.Member(spec.parent);
    up = !member.name.empty() && member.up;
  }
  return set(ctx, up);
}

std::unique_ptr<vipLeaser> newVIPLeaser(const Config& cfg, const nic::Inventory& inventory,
                                        std::function<GuestLinks()> links) {
  if (cfg.assignment_cache.empty()) return nullptr;
  VIPLeaserDeps d;
  d.path = cfg.data_folder.Join({cfg.StateDir(), "vip-lease.json"});
  // The flock's identifier comes first, so the MAC does not depend on the node when both are set;
  // the node serves only when there is no flock identifier.
  d.mac = internal::deriveMAC(cfg.flock_id.empty() ? cfg.node : cfg.flock_id, "svc");
  // Stripped of its prefix length because lanAddrs compares it as text with plain addresses.
  d.node = bare(cfg.system_host_cidr);
  d.named = [vip = cfg.vip] { return !vip->get().empty(); };
  // Works on a copy, since the description arrives const and still needs its opener before it can
  // reach the network.
  d.asker = [&inventory](const nic::DHCPClient& wire) {
    nic::DHCPClient c = wire;
    c.open = nic::ThisSystemDHCPOpener(inventory);
    return std::make_unique<clientAsker>(std::move(c));
  };
  d.host_addrs = [&inventory](const std::string& dev) {
    std::vector<std::string> out;
    for (const nic::IPv4Prefix& p : inventory.prefixes4(dev)) out.push_back(p.addr.String());
    return out;
  };
  d.prefix = [&inventory](const std::string& dev) {
    const std::string cidr = nic::HostCIDR(inventory, dev);
    const size_t slash = cidr.find('/');
    return slash == std::string::npos ? std::string() : cidr.substr(slash + 1);
  };
  // The gateway counts as present when its MAC address is known.
  d.gateway = [&inventory](const base::Context& ctx, const std::string& dev) {
    return !nic::Read(ctx, inventory, dev).gateway_mac.empty();
  };
  // links() runs on each call, so the link switched belongs to the guest running then and not to
  // the one present at start-up.
  d.quiet = [cfg, &inventory, links](const base::Context& ctx, bool on) {
    return quietVIP(cfg, inventory, links(), ctx, on);
  };
  d.carrier = [&inventory](const std::string& dev) { return inventory.Carrier(dev); };
  // The zone is loaded once and shared by copies of the callback, with UTC used when the local
  // zone cannot be loaded.
  d.offset = [zone = std::make_shared<tz::Location>(tz::LoadLocal().value_or(tz::UTC()))](
                 base::Time t) { return zone->At(t).offset; };
  return vipLeaser::Make(std::move(d));
}

std::unique_ptr<addressWatch> newAddressWatch(const Config& cfg) {
  if (cfg.assignment_cache.empty()) return nullptr;
  return std::make_unique<addressWatch>(cfg.data_folder.Join({cfg.StateDir(), "address-seen"}),
                                        serviceRunning);
}

// Does nothing before a network layout is set. Outside the bridge layout the member stays empty,
// and fastNICAlert decides from that whether to raise anything.
void checkFastNIC(const Config& cfg, const base::Context& ctx, const nic::Inventory& inventory,
                  notify::Notifier* n, const base::Logf& logf) {
  const std::optional<nic::Spec> spec = cfg.net->Get();
  if (!spec) return;
  nic::MemberInfo member;
  if (spec->bridge) member = inventory.Member(spec->parent);
  // No record (or an unreadable one) says nothing was turned off.
  base::Result<BridgeRecordRead> record =
      ReadBridgeRecord(cfg.data_folder.Join({cfg.StateDir(), kBridgeRecordName}));
  const bool off = record && record->found && checksumTurnedOff(OffloadOf(record->record));
#ifdef _WIN32
  const std::string advice = windowsChecksumAdvice(member.name);
#else
  // A Linux adapter's guid is its interface name, which ethtool and ip take.
  const std::vector<nic::Adapter> adapters = inventory.adapters();
  // Falls back to the given name when no adapter matches, so the advice still has something to
  // show.
  auto dev = [&adapters](const std::string& name) {
    const nic::Adapter* a = nic::byName(adapters, name);
    return a != nullptr ? a->guid : name;
  };
  const std::string advice = linuxChecksumAdvice(dev(member.name), dev(nic::kBridgeName));
#endif
  auto [alert, raise] = fastNICAlert(member.name, member.speed, off, advice);
  if (raise) fireAlert(ctx, n, logf, alert);
}

}  // namespace pelmor::host
