/*
 * Keeps the record of the one guest system a host runs: its machine handle, the client that talks
 * to it and the manager built on that client. Each operation that boots a guest replaces all three
 * through the same path, so later calls reach the new guest and not the one before it. Bring-ups
 * run detached from the caller's cancellation and under a time limit of their own.
 */
#include "agent/host/guest/os_upgrade.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "agent/guest/control.h"
#include "agent/host/core/beat.h"
#include "agent/platform/qemu_launch.h"

namespace pelmor::host {
namespace {

// A function-local static is built on first use and lives until the program ends, so returning a
// reference is sound.
const base::Error& noChannel() {
  static const base::Error kNoChannel("no control channel to ask over");
  return kNoChannel;
}

}  // namespace

osUpgrade::osUpgrade(const Config& cfg, platform::Guest vm, std::shared_ptr<GuestClient> client,
                     guest::Config guest_cfg, base::Logf logf, GuestSystemDeps deps)
    : cfg_(cfg),
      guest_cfg_(std::move(guest_cfg)),
      vm_(std::move(vm)),
      logf_(std::move(logf)),
      deps_(std::move(deps)) {
  // Called in the body because it reads `guest_cfg_`, which must be initialised by then. A null
  // client is accepted and leaves the record without a manager.
  rebind(std::move(client));
}

// Keeps one rule: `manager_` is set exactly when `client_` is not null. Changing either elsewhere
// would leave the manager speaking to a client that is gone, or let a null client past the checks
// on `manager_`.
void osUpgrade::rebind(std::shared_ptr<GuestClient> client) {
  client_ = std::move(client);
  manager_.reset();
  if (client_ == nullptr) return;
  // The adapter refers to the client, which the record holds as long as the manager.
  manager_.emplace(
      guest::NewManager(std::make_shared<guest::ClientControl>(client_->client()), guest_cfg_));
}

base::Status osUpgrade::WriteCert(const base::Context& ctx, const std::string& cert,
                                  const std::string& key) {
  if (!manager_) return base::Fail(noChannel());
  return manager_->WriteCert(ctx, cert, key);
}

base::Result<std::string> osUpgrade::SystemPath(const base::Context& ctx) {
  if (!manager_) return base::Fail(noChannel());
  return manager_->SystemPath(ctx);
}

base::Status osUpgrade::resume(const base::Context& ctx) {
  // No manager counts as success here, unlike in the two calls above, which must report that they
  // could not ask.
  if (!manager_) return {};
  if (auto s = manager_->ExitMaintenance(ctx); !s) {
    return base::Fail(base::Wrapf(s.error(), "resume promoter"));
  }
  return {};
}

base::Status osUpgrade::stopCleanlyNow(const base::Context& ctx) {
  // The stopper is made anew from `vm_` each time, so it acts on the guest brought up last. The
  // client may be null, which leaves the stop without a guest to ask.
  std::unique_ptr<GuestStopper> stopper = deps_.stopper(vm_);
  guestagent::Client* client = client_ == nullptr ? nullptr : &client_->client();
  return stopCleanly(ctx, *stopper, client, logf_, deps_.shutdown_grace, deps_.reap_grace);
}

// Tries the clean stop first and forces only when that fails. With no unit name there is nothing
// to force, and the call returns success, so its callers go on to the bring-up.
base::Status osUpgrade::stopGuest(const base::Context& ctx, std::string_view area) {
  base::Status clean = stopCleanlyNow(ctx);
  if (clean) {
    logf_("{}: stopped the guest cleanly", area);
    return {};
  }
  logf_("{}: could not stop the guest cleanly, forcing ({})", area, clean.error());
  if (vm_.unit().empty()) return {};
  if (auto forced = vm_.Stop(); !forced) {
    return base::Fail(base::Wrapf(forced.error(), "{}: stop the guest", area));
  }
  return {};
}

base::Result<std::shared_ptr<GuestClient>> osUpgrade::bringUpAndRebind(const base::Context& ctx) {
  base::Result<BroughtUp> up = deps_.bring_up(cfg_, ctx, deps_.spec(cfg_));
  if (!up) return base::Fail(up.error());
  // Reached only after a successful bring-up, so a failed one leaves the old handle and client in
  // the record.
  vm_ = up->guest;
  rebind(up->client);
  return up->client;
}

base::Result<std::shared_ptr<GuestClient>> osUpgrade::converge(const base::Context& ctx) {
  // A stop request must not cut a bring-up in half.
  auto [bounded, cancel] = base::WithTimeout(base::WithoutCancel(ctx), bringUpBudget(cfg_));
  base::Result<std::shared_ptr<GuestClient>> up = bringUpAndRebind(bounded);
  cancel();
  if (!up) return base::Fail(base::Wrapf(up.error(), "guest-recovery: bring the guest up"));
  return up;
}

base::Result<std::shared_ptr<GuestClient>> osUpgrade::rebootGuest(const base::Context& ctx) {
  // The larger limit covers both the stop and the boot. Both run detached from `ctx`, so a
  // cancelled caller cannot leave the guest stopped halfway through.
  auto [bounded, cancel] =
      budget(cfg_.beat, base::WithoutCancel(ctx), bringUpBudget(cfg_) + kRollbackMargin);
  // The lambda lets each early return reach `cancel()`. `decltype(out)` names the type of the
  // variable being initialised.
  base::Result<std::shared_ptr<GuestClient>> out = [&]() -> decltype(out) {
    if (deps_.machine->Running(bounded, deps_.spec(cfg_))) {
      if (auto s = stopGuest(bounded, "guest-recovery"); !s) return base::Fail(s.error());
    }
    base::Result<std::shared_ptr<GuestClient>> up = bringUpAndRebind(bounded);
    if (!up) return base::Fail(base::Wrapf(up.error(), "guest-recovery: bring the guest back up"));
    return up;
  }();
  cancel();
  return out;
}

base::Status osUpgrade::RebootGuest(const base::Context& ctx) {
  base::Result<std::shared_ptr<GuestClient>> up = rebootGuest(ctx);
  if (!up) return base::Fail(up.error());
  return {};
}

base::Status osUpgrade::RescueGuest(const base::Context& ctx) {
  if (deps_.machine->Running(ctx, deps_.spec(cfg_))) {
    // The stop still follows the caller's context; only the bring-up after it is detached, and its
    // time limit starts once the stop is over.
    if (auto s = stopGuest(ctx, "rescue"); !s) return s;
  }
  auto [bounded, cancel] = base::WithTimeout(base::WithoutCancel(ctx), bringUpBudget(cfg_));
  base::Result<std::shared_ptr<GuestClient>> up = bringUpAndRebind(bounded);
  cancel();
  if (!up) {
    return base::Fail(base::Wrapf(up.error(), "rescue: bring the guest up on a fresh OS disk"));
  }
  logf_("rescue: the guest was rebuilt and has re-converged");
  return {};
}

// Gives one entry per peer, parted by spaces, such as "b[Secondary connected=true diskful=true
// uptodate=true: CAN take over]", so that a refused upgrade shows which peer caused it.
std::string describePeers(const guestagent::Cluster& cluster) {
  if (cluster.peers.empty()) return "none";
  std::string out;
  for (const guestagent::PeerState& p : cluster.peers) {
    if (!out.empty()) out += ' ';
    out +=
        fmt::format("{}[{} connected={} diskful={} uptodate={}: {}]", p.name, p.role, p.connected,
                    p.diskful, p.uptodate, p.CanTakeOver() ? "CAN take over" : "cannot take over");
  }
  return out;
}

}  // namespace pelmor::host
