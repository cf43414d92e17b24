// The moved-LAN check: which users of the private subnet are this machine's own. The addresses of
// the network in force (with their on-link routes) and its host routes on their devices, and
// anything on one of the guest's links, are; a link name left empty (the bridge layout has no
// witness link) names nothing, so the host's own address on the bridge is told by its device and
// prefix, never by a name in a text.
#include <fmt/format.h>

#include "agent/host/core/fire_alert.h"
#include "agent/host/network/reparent.h"
#include "agent/subnet/observe.h"

namespace pelmor::host {
namespace {

struct sighting {
  nic::IPv4Prefix prefix;  // as held: an address keeps its host bits
  std::string device;
  bool route = false;
  std::string where;
};

std::vector<sighting> sightings(nic::AdapterInventory& inventory) {
  std::vector<sighting> out;
  const std::vector<nic::Adapter> adapters = inventory.Adapters();
  for (const nic::Adapter& a : adapters) {
    for (const nic::IPv4Prefix& p : inventory.Prefixes4(a)) {
      out.push_back({p, a.name, false, "the address on " + a.name});
    }
  }
  for (const nic::Route4& r : inventory.Routes4()) {
    const nic::Adapter* a = nic::byIndex(adapters, r.index);
    out.push_back({r.dst, a != nullptr ? a->name : std::string(), true, "a route on this host"});
  }
  return out;
}

bool own(const sighting& s, const nic::Spec& spec, const Config& cfg) {
  for (const std::string& link :
       {cfg.witness_tap, cfg.system_tap, spec.system_tap, spec.service_tap, spec.priv_tap}) {
    if (!link.empty() && s.device == link) return true;
  }
  if (!s.route) {
    for (const nic::Addr& a : spec.addrs) {
      std::optional<nic::IPv4Prefix> p = nic::ParseIPv4Prefix(a.cidr);
      if (p && a.dev == s.device && *p == s.prefix) return true;
    }
    return false;
  }
  // The on-link route that each of the network's addresses brings with it.
  for (const nic::Addr& a : spec.addrs) {
    std::optional<nic::IPv4Prefix> p = nic::ParseIPv4Prefix(a.cidr);
    if (p && a.dev == s.device && nic::IPv4Prefix{p->Masked(), p->bits} == s.prefix) return true;
  }
  for (const nic::Route& r : spec.routes) {
    std::optional<nic::IPv4> dst = nic::ParseIPv4(r.dst);
    if (dst && r.dev == s.device && s.prefix == nic::IPv4Prefix{*dst, 32}) return true;
  }
  return false;
}

}  // namespace

void checkMovedLAN(const Config& cfg, const base::Context& ctx, nic::AdapterInventory& inventory,
                   notify::Notifier* n, const base::Logf& logf) {
  const std::optional<nic::Spec> spec = cfg.net->Get();
  if (!spec || cfg.system_cidr.empty()) return;
  const std::optional<nic::IPv4Prefix> sys = nic::ParseIPv4Prefix(cfg.system_cidr);
  if (!sys) return;
  const nic::IPv4Prefix subnet{sys->Masked(), sys->bits};
  for (const sighting& s : sightings(inventory)) {
    const nic::IPv4Prefix masked{s.prefix.Masked(), s.prefix.bits};
    if (!subnet::internal::worthHonouring(masked) || !subnet::internal::overlaps(masked, subnet)) {
      continue;
    }
    if (own(s, *spec, cfg)) continue;
    fireAlert(ctx, n, logf,
              {"subnet", "open", "warning",
               "Pelmor: this machine's private subnet now collides with the network it is on",
               fmt::format("this machine numbers itself from {}, drawn when it was on a different "
                           "network; {} is now also in use here ({}). The address the household "
                           "uses is unaffected. This is NOT fixed automatically -- the subnet is "
                           "shared with this machine's peers, so re-drawing it here would break "
                           "them.",
                           cfg.system_cidr, masked.String(), s.where)});
    return;
  }
  fireAlert(
      ctx, n, logf,
      {"subnet", "resolved", "",
       "Pelmor: this machine's private subnet no longer collides with its network",
       fmt::format("nothing on the network this machine is on now overlaps {}.", cfg.system_cidr)});
}

}  // namespace pelmor::host
