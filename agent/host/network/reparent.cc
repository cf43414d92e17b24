/*
 * Decides when the guest's network should leave a dead adapter, and carries the move out. On each
 * pass consider() checks the current parent, times the outage and weighs a candidate against the
 * recorded LAN; once it returns a device, reparent() swaps the bridge member or rebuilds on the
 * new adapter, restarts the guest, records the LAN and raises the alert. The Config's net cell
 * tells both which parent is in use, and rebuildOn() changes it after a successful rebuild. The
 * outage clock and the last message live in the reparenter, so one object has to serve successive
 * passes.
 */
#include "agent/host/network/reparent.h"

#include <fmt/format.h>

#include "agent/host/core/beat.h"
#include "agent/host/core/fire_alert.h"
#include "agent/host/network/network.h"
#include "agent/host/network/network_record.h"
#include "agent/nic/selection.h"
#include "base/duration.h"

namespace pelmor::host {
namespace {

// Bounds the rebuild step alone, inside the larger budget that reparent() gives the whole move.
constexpr base::Duration kRebuildBound = std::chrono::seconds(10);
// Added to the bring-up budget of every move; a swap adds its own 120 s on top, so a move within
// the product's bridge gets the bring-up budget plus 220 s.
constexpr base::Duration kBudgetBeyondBringUp = std::chrono::seconds(100);
constexpr base::Duration kBudgetOfASwap = std::chrono::seconds(120);

// The configured tier can shorten a wait but not lengthen it, and zero or less means unset. With a
// wait of 5 minutes, a tier of 1 s gives 1 s, while 10 minutes or 0 both leave 5 minutes.
base::Duration lowered(base::Duration wait, base::Duration tier) {
  return tier > base::Duration::zero() && tier < wait ? tier : wait;
}

}  // namespace

// Drops a line equal to the last one said, so a standing refusal is logged once however often
// consider() runs. A countdown line differs as its remaining time changes, and so still gets
// through.
void reparenter::say(const std::string& line, const base::Logf& logf) {
  if (line == said_) return;
  said_ = line;
  logf("{}", line);
}

// An empty name means no move now. It comes with kUnknown when there was nothing to compare or no
// record to compare with, and with the real relation when a candidate is still waiting or was
// refused.
std::pair<std::string, nic::Relation> reparenter::consider(const base::Context& ctx,
                                                           const Config& cfg, base::Time now,
                                                           const base::Logf& logf,
                                                           const ReparentDeps& deps) {
  const std::pair<std::string, nic::Relation> none{"", nic::kUnknown};
  const std::optional<nic::Spec> spec = cfg.net->Get();
  if (!spec || spec->parent.empty()) return none;
  const bool ours = spec->parent == nic::kBridgeName;
  // A bridge this agent did not build is never re-parented.
  if (spec->bridge && !ours) return none;
  // For the product's bridge the health that counts is that of the adapter inside it. The name is
  // empty when the bridge has no such member, which is then treated as an outage as well.
  const std::string physical = ours ? deps.inventory.Member(spec->parent).name : spec->parent;
  const std::string label = physical.empty() ? spec->parent + "'s NIC" : physical;
  if (!physical.empty() && deps.inventory.up(physical)) {
    // A return ends the outage completely: the clock restarts from zero next time, and clearing
    // said_ lets the same message be logged again in a later outage.
    if (gone_since_ != base::kZeroTime) {
      logf("network: {} is back; nothing to re-parent", physical);
      gone_since_ = base::kZeroTime;
      said_.clear();
    }
    return none;
  }
  // The start time is set on the first pass that finds the adapter dead and then kept, because the
  // waits below are measured from it. The reason is logged at that moment only.
  if (gone_since_ == base::kZeroTime) {
    gone_since_ = now;
    if (physical.empty()) {
      logf("network: {} holds no NIC but ours; the guest is running with a dead NIC", spec->parent);
    } else if (deps.inventory.Exists(physical)) {
      logf("network: {} has lost its link; the guest is running with a dead NIC", physical);
    } else {
      logf("network: {} has gone away; the guest is running with a dead NIC", physical);
    }
  }
  const nic::Selection sel = nic::Select(deps.inventory, cfg.nic_override, spec->parent);
  if (!sel.Usable()) return none;
  // swap_in names an adapter that should become the bridge's member, while dev may be the bridge
  // itself, so swap_in goes first.
  const std::string candidate = sel.swap_in.empty() ? sel.dev : sel.swap_in;
  // Picking the parent or the dead adapter again would be no move at all.
  if (candidate == spec->parent || candidate == physical) return none;
  const nic::Fingerprint was = recordedNetwork(cfg);
  const nic::Fingerprint seen = nic::Read(ctx, deps.inventory, candidate);
  // An adapter named in the configuration is an order: it needs neither proof nor a wait, and the
  // relation is passed on just for the messages.
  if (sel.override) return {candidate, nic::Compare(was, seen)};
  // A fingerprint equal to an empty one means that no LAN was recorded. Nothing can then be
  // proved, so no amount of waiting leads to a move.
  if (was == nic::Fingerprint{}) {
    say(fmt::format("network: {} is gone and there is no record of the LAN this node last served "
                    "on, so nothing can say whether {} is the same one -- NOT re-parenting on my "
                    "own. Set NIC={} in {} and restart pelmor-agent if this move is intended",
                    label, candidate, candidate, deps.config_file),
        logf);
    return none;
  }
  const nic::Relation relation = nic::Compare(was, seen);
  if (relation == nic::kSameWire || relation == nic::kSameSubnet) {
    const base::Duration wait = lowered(
        relation == nic::kSameWire ? kReparentSameWire : kReparentSameSubnet, cfg.reparent_tier);
    // The wait counts from the start of the outage, not from when the candidate appeared. At 15 s
    // into a same-wire wait of 5 minutes, 4m45s are left; at exactly 5 minutes nothing is left and
    // the candidate is returned.
    const base::Duration left = wait - (now - gone_since_);
    if (left > base::Duration::zero()) {
      say(fmt::format("network: {} is gone; {} is {}, re-parenting in {} unless it comes back",
                      label, candidate, relation,
                      base::FormatDuration(std::chrono::round<std::chrono::seconds>(left))),
          logf);
      return {"", relation};
    }
    return {candidate, relation};
  }
  say(fmt::format("network: {} is gone and {} is not demonstrably the same network ({}) -- NOT "
                  "re-parenting on my own. Recorded: [{}]. Now: [{}]. Set NIC={} in {} and "
                  "restart pelmor-agent if this move is intended",
                  label, candidate, relation, was.String(), seen.String(), candidate,
                  deps.config_file),
      logf);
  return {"", relation};
}

// The new layout follows from what dev is, a bridge, a wireless adapter or neither. On failure the
// cell keeps the old spec, so the next consider() still judges the old parent.
base::Status rebuildOn(const Config& cfg, const base::Context& ctx, const std::string& dev,
                       const ReparentDeps& deps) {
  const nic::Spec spec =
      netSpec(cfg, dev, deps.inventory.IsBridge(dev), deps.inventory.Wireless(dev));
  auto [bounded, cancel] = base::WithTimeout(ctx, kRebuildBound);
  base::Status built = deps.rebuild(bounded, spec);
  cancel();
  if (!built) return base::Fail(base::Wrapf(built.error(), "re-parent onto {}", dev));
  // Every holder of the Config follows the new parent.
  cfg.net->Set(spec);
  return {};
}

// Runs the steps in a fixed order and stops at the first failure. The LAN is recorded and the
// household told only after the move and the guest's restart have both succeeded.
base::Status reparent(const Config& cfg, const base::Context& ctx, notify::Notifier* n,
                      const std::string& dev, const nic::Relation& relation, const base::Logf& logf,
                      const ReparentDeps& deps) {
  const nic::Spec spec = cfg.net->Get().value_or(nic::Spec{});
  const bool ours = spec.parent == nic::kBridgeName;
  // The old adapter's name must be read before the swap, since afterwards the bridge would report
  // the new member. Without a member the bridge's own name stands in.
  std::string from = spec.parent;
  if (ours) {
    const std::string member = deps.inventory.Member(spec.parent).name;
    if (!member.empty()) from = member;
  }
  logf("network: re-parenting the guest's L2 from {} onto {} ({})", from, dev, relation);
  const base::Duration budget =
      bringUpBudget(cfg) + kBudgetBeyondBringUp + (ours ? kBudgetOfASwap : base::Duration::zero());
  auto [bounded, cancel] = base::WithTimeout(ctx, budget);
  // The beat is leased for the same budget as the context, so it allows for a move that takes
  // minutes. A Config without a beat skips this.
  if (cfg.beat != nullptr) cfg.beat->lease(bounded, std::chrono::steady_clock::now() + budget);
  base::Status moved;
  // A swap changes the bridge's member but not the guest's parent, so the net cell stays as it is;
  // the other branch sets a new parent through rebuildOn().
  if (ours) {
    moved = deps.swap(bounded, spec.parent, dev);
    if (!moved) moved = base::Fail(base::Wrapf(moved.error(), "re-parent onto {}", dev));
  } else {
    moved = rebuildOn(cfg, bounded, dev, deps);
  }
  // An empty rescue function means there is no guest to restart, which is not an error.
  if (moved && deps.rescue) {
    if (base::Status s = deps.rescue(bounded); !s) {
      moved = base::Fail(base::Wrapf(s.error(), "re-parent onto {}: restart the guest", dev));
    }
  }
  cancel();
  if (!moved) return moved;
  // bounded has been cancelled by now, so the record and the alert run on the caller's context.
  if (deps.record) deps.record(ctx);
  alertReparent(ctx, n, logf, from, dev, relation);
  return {};
}

void alertReparent(const base::Context& ctx, notify::Notifier* n, const base::Logf& logf,
                   const std::string& from, const std::string& to, const nic::Relation& relation) {
  fireAlert(
      ctx, n, logf,
      {"reparent", "event", "warning", "Pelmor: this machine moved to a different network device",
       fmt::format("the VM's network hung off {}, which disappeared or lost its link; it now "
                   "hangs off {} ({}). The VM was restarted to make the change. If you did "
                   "not expect this, check the cabling and which network this machine is on.",
                   from, to, relation)});
}

}  // namespace pelmor::host
