// The host's long-lived handle on the guest system: the readiness manager over the current
// client, the guest machine's handle and the configuration to bring it up again. Image upgrades,
// recovery, reboots and rescues all go through it and rebind it to the guest they brought up.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/guest/config.h"
#include "agent/guest/manager.h"
#include "agent/guestagent/client/records_cluster.h"
#include "agent/host/core/config.h"
#include "agent/host/guest/bring_up.h"
#include "agent/host/guest/guest_client.h"
#include "agent/host/machine/bring_up_machine.h"
#include "agent/host/machine/connect.h"
#include "agent/host/machine/gate_probe.h"
#include "agent/host/machine/guest_spec.h"
#include "agent/host/machine/guest_stop.h"
#include "agent/host/machine/guest_system.h"
#include "agent/platform/guest.h"
#include "agent/platform/qemu_spec.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "base/tz/location.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

struct guestRecovery;

// The rollback's margin over the bring-up budget, and the period of the system-state wait.
inline constexpr base::Duration kRollbackMargin = std::chrono::seconds(90);
inline constexpr base::Duration kSystemPollEvery = std::chrono::seconds(2);
// How often a wait for the channel asks whether the guest's unit still runs.
inline constexpr base::Duration kUnitRecheckEvery = std::chrono::seconds(5);

// What the record reaches beyond the configuration; tests replace each part.
struct GuestSystemDeps {
  using BringUpFn = std::function<base::Result<BroughtUp>(const Config&, const base::Context&,
                                                          const platform::QEMUSpec&)>;
  using StopperFn = std::function<std::unique_ptr<GuestStopper>(const platform::Guest&)>;
  using GateFn = std::function<GateVerdict(const base::Context&, std::string_view address,
                                           std::string_view local_address, const base::Logf&)>;
  using SpecFn = std::function<platform::QEMUSpec(const Config&)>;

  GuestMachine* machine = nullptr;  // outlives the record
  BringUpFn bring_up;
  StopperFn stopper = guestStopperOf;
  GateFn read_gate = internal::readGate;
  // The guest's specification at each launch and check; Run reads the host's adapters in it, so
  // that a relaunch opens the taps by their interface names as the first launch did.
  SpecFn spec;
  ChannelWaits waits = {};
  base::Clock* clock = &base::RealClock();
  // The zone the household's times are written in.
  tz::Location zone = tz::LoadLocal().value_or(tz::UTC());
  // The clean stop's graces (shortened only by tests).
  base::Duration shutdown_grace = kShutdownGrace;
  base::Duration reap_grace = kReapGrace;
  base::Duration system_poll = kSystemPollEvery;
  base::Duration unit_recheck = kUnitRecheckEvery;
};

class osUpgrade final : public Upgrader, public SystemReader, public GuestRebooter {
 public:
  // `client` may be null: the guest never answered, and `vm` is a bare handle.
  osUpgrade(const Config& cfg, platform::Guest vm, std::shared_ptr<GuestClient> client,
            guest::Config guest_cfg, base::Logf logf, GuestSystemDeps deps);

  // Stores the client and makes the readiness manager anew over it.
  void rebind(std::shared_ptr<GuestClient> client);
  const std::shared_ptr<GuestClient>& client() const { return client_; }
  const platform::Guest& vm() const { return vm_; }

  UpgradeResult ImageUpgrade(const base::Context& ctx, const install::Manifest& release) override;
  base::Status RescueGuest(const base::Context& ctx) override;
  base::Status WriteCert(const base::Context& ctx, const std::string& cert,
                         const std::string& key) override;
  base::Result<std::string> SystemPath(const base::Context& ctx) override;
  base::Status RebootGuest(const base::Context& ctx) override;

  // The recovery loop: returns a working client, or the error of `ctx` once it ends.
  base::Result<std::shared_ptr<GuestClient>> recover(const base::Context& ctx, guestRecovery& r,
                                                     notify::Notifier* n);
  // Waits up to `window` for the channel to answer, ending early when the unit stops.
  base::Result<std::shared_ptr<GuestClient>> awaitChannel(const base::Context& ctx,
                                                          base::Duration window);
  // Relaunch or re-converge: a bring-up within the bring-up budget, not cut by `ctx`.
  base::Result<std::shared_ptr<GuestClient>> converge(const base::Context& ctx);
  // A restart: a clean (else forced) stop, then a bring-up.
  base::Result<std::shared_ptr<GuestClient>> rebootGuest(const base::Context& ctx);

  // The rollback of an image swap that got as far as `set_aside` (P.prev holds the running
  // image).
  UpgradeResult restoreImage(const platform::QEMUSpec& qspec, const std::string& prev,
                             bool set_aside, const base::Error& cause);

  const Config& cfg() const { return cfg_; }
  const GuestSystemDeps& deps() const { return deps_; }
  const base::Logf& logf() const { return logf_; }

 private:
  // Stops the running guest: clean, else forced when the handle names a unit. `area` prefixes
  // the log lines and the error ("guest-recovery", "rescue").
  base::Status stopGuest(const base::Context& ctx, std::string_view area);
  // Brings the guest up within `ctx` and takes the new handle and client.
  base::Result<std::shared_ptr<GuestClient>> bringUpAndRebind(const base::Context& ctx);
  base::Status stopCleanlyNow(const base::Context& ctx);
  base::Status resume(const base::Context& ctx);

  const Config cfg_;
  const guest::Config guest_cfg_;
  std::optional<guest::Manager> manager_;  // none while there is no client
  platform::Guest vm_;
  std::shared_ptr<GuestClient> client_;
  const base::Logf logf_;
  GuestSystemDeps deps_;
};

// "name[role connected=.. diskful=.. uptodate=..: CAN take over]" per peer, or "none".
std::string describePeers(const guestagent::Cluster& cluster);

}  // namespace pelmor::host
