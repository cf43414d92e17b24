/*
 * Grades the replication state on each tick as full, reduced or alone and sends the matching
 * alert. Nothing is sent without quorum, nor during the settling time after a start; once armed,
 * the alerter stays armed. The three states share one alert key, so a later state speaks about the
 * same alert.
 */
#include "agent/host/alerts/redundancy_alerter.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent/host/core/fire_alert.h"

namespace pelmor::host {

Redundancy redundancyAlerter::classify(const model::Cluster& cl) const {
  if (cl.connected >= peers_) return Redundancy::kFull;
  // Alone needs listed peers, none able to take over. An empty list proves nothing about the
  // copies, so it falls through to reduced.
  if (!cl.peers.empty() && !cl.PeerCanTakeOver()) return Redundancy::kAlone;
  return Redundancy::kReduced;
}

notify::Alert redundancyAlerter::alertFor(Redundancy state, const model::Cluster& cl) const {
  switch (state) {
    case Redundancy::kFull:
      return {"redundancy", std::string(notify::kResolved), "", "Pelmor: redundancy restored",
              fmt::format("machine {} reconnected all replicas ({}/{} connected).", node_,
                          cl.connected, peers_)};
    case Redundancy::kAlone:
      return {"redundancy", std::string(notify::kOpen), std::string(notify::kCritical),
              "Pelmor: no second copy",
              fmt::format("machine {} is the only machine left holding your data ({}/{} peers "
                          "connected, none of them with a usable copy). It is still serving, but "
                          "until a peer comes back there is no second copy of your files and "
                          "nothing to fail over to.",
                          node_, cl.connected, peers_)};
    case Redundancy::kReduced:
      break;
  }
  const char* other =
      cl.PeerCanTakeOver() ? " Another machine still holds a full copy of your data." : "";
  return {"redundancy", std::string(notify::kOpen), std::string(notify::kWarning),
          "Pelmor: reduced redundancy",
          fmt::format("machine {} lost a replica connection ({}/{} connected) — still serving, but "
                      "one more failure would cause an outage.{}",
                      node_, cl.connected, peers_, other)};
}

void redundancyAlerter::observe(const base::Context& ctx, const model::Cluster& cl,
                                base::Time now) {
  // Checked before start_ is set, so time spent without quorum does not use up the settling
  // period.
  if (peers_ <= 0 || !cl.quorate) return;
  const Redundancy state = classify(cl);
  if (!armed_) {
    if (start_ == base::Time{}) start_ = now;
    // Full redundancy arms at once; otherwise reduced and alone are both held back at 299 s and
    // reported from 300 s.
    armed_ = state == Redundancy::kFull || now - start_ >= kRedundancyConvergeFor;
    if (!armed_) return;
  }
  fireAlert(ctx, n_, logf_, alertFor(state, cl));
}

std::unique_ptr<redundancyAlerter> newRedundancyAlerter(const Config& cfg, notify::Notifier* n,
                                                        base::Logf logf) {
  // The peer list counts this node as well: three members give two peers to expect. Callers must
  // handle the null result.
  const auto members = static_cast<int64_t>(cfg.resource.peers.size());
  if (cfg.diskless || members < 2) return nullptr;
  return std::make_unique<redundancyAlerter>(n, cfg.node, members - 1, std::move(logf));
}

}  // namespace pelmor::host
