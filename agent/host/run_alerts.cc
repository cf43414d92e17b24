/*
 * Makes the alerters that the observe loop borrows and binds the operator directives to their
 * handlers. The object from newRunAlerts owns the alerters, and its jobs point back into it, so it
 * has to outlive the loop that uses them. The dashboard and doctor handlers take the guest client
 * from each call, while the runner and the inventory are captured once at registration and must
 * live as long as the dispatcher can call them.
 */
#include "agent/host/run_alerts.h"

#include "agent/host/dashboard_handoff.h"
#include "agent/host/doctor.h"
#include "agent/host/flock/nesk_runner.h"
#include "agent/host/guest/guest_client.h"
#include "agent/host/machine/debug_console.h"
#include "agent/host/network/vip_lease.h"
#include "base/tz/location.h"

namespace pelmor::host {
namespace {

// The guest client as the hand-off's writer.
class clientHandoff final : public handoffWriter {
 public:
  explicit clientHandoff(guestagent::Client& c) : c_(c) {}
  base::Status DashboardHandoff(const base::Context& ctx,
                                const dashboard::Handoff& handoff) override {
    return c_.DashboardHandoff(ctx, handoff);
  }

 private:
  guestagent::Client& c_;
};

// Sets a source only when the guest supports it, so an unset function means there is nothing to
// ask. The closures hold the client by reference and must not outlive `gc`.
doctorSources clientSources(GuestClient* gc) {
  doctorSources s;
  if (gc == nullptr) return s;
  guestagent::Client& c = gc->client();
  if (c.SupportsStorageFree()) {
    s.storage_free =
        [&c](const base::Context& ctx) -> std::optional<base::Result<std::pair<int64_t, int64_t>>> {
      base::Result<guestagent::StorageFreeReply> r = c.StorageFree(ctx);
      // A failed call fills the optional with an error, which keeps it distinct from an empty
      // optional.
      if (!r) return base::Result<std::pair<int64_t, int64_t>>(base::Fail(r.error()));
      return std::pair{r->free, r->total};
    };
  }
  if (c.Supports("cert.read")) {
    s.read_cert = [&c](const base::Context& ctx) -> std::optional<base::Result<std::string>> {
      return c.ReadCert(ctx);
    };
  }
  return s;
}

}  // namespace

std::unique_ptr<runAlerts> newRunAlerts(const Config& cfg, notify::Notifier* store,
                                        const base::Logf& logf, HostReaders readers) {
  auto a = std::make_unique<runAlerts>();
  a->power = ThisMachinePowerReadings();
  a->redundancy = newRedundancyAlerter(cfg, store, logf);
  // Borrows the readings made above, so `power` has to be set first. If the local zone cannot be
  // loaded, UTC is used.
  a->sleep = std::make_unique<sleepAlerter>(*a->power, tz::LoadLocal().value_or(tz::UTC()));
  a->jobs = LoopJobsDeps{
      .readers = std::move(readers), .redundancy = a->redundancy.get(), .sleep = a->sleep.get()};
  return a;
}

void registerOperatorKinds(Dispatcher& dsp, neskRunner* nesk, const nic::Inventory* inventory) {
  dsp.Register("dashboard", [nesk](const DirectiveCall& c) {
    // The cast gives null both for an empty channel and for one of another type. The dashboard
    // fails then, while the doctor goes on without guest sources.
    auto* gc = dynamic_cast<GuestClient*>(c.r.get());
    if (gc == nullptr) return api::Failed(c.d.id, "this agent holds no guest channel");
    clientHandoff guest(gc->client());
    const UsableName name = [nesk]() -> std::optional<std::string> {
      return nesk != nullptr ? nesk->usableName() : std::nullopt;
    };
    return applyDashboard(c.cfg, c.ctx, guest, name, c.logf, c.d);
  });
  for (const char* kind : {"debug-arm", "debug-disarm"}) {
    dsp.Register(
        kind, [](const DirectiveCall& c) { return applyDebugConsole(c.cfg, c.ctx, c.d, c.logf); });
  }
  dsp.Register("doctor", [nesk, inventory](const DirectiveCall& c) {
    auto* gc = dynamic_cast<GuestClient*>(c.r.get());
    doctorSources sources = clientSources(gc);
    if (inventory != nullptr) sources.adapter = adapterFacts(*inventory);
    if (c.cfg.lease != nullptr) sources.refusal = [l = c.cfg.lease] { return l->refusal(); };
    if (nesk != nullptr) sources.nesk = [nesk](doctorFacts& f) { nesk->doctor(f); };
    return applyDoctor(c.cfg, c.ctx, c.d, gc, sources);
  });
}

}  // namespace pelmor::host
