/*
 * Settles which device the guest's links hang off and gets them built. awaitNetwork either adopts
 * links that already stand, or loops: choose a device, swap the bridge's member if the choice asks
 * for it, number the node, converge the substrate. After a failed attempt it reports the node as
 * degraded and serves local requests for one tick before trying again. The settled spec is set on
 * the returned Config's net, which is where convergeNetwork reads the spec it checks and repairs.
 */
#include "agent/host/network/network.h"

#include "agent/host/core/beat.h"
#include "agent/host/doors/dispatch.h"
#include "agent/host/machine/guest_spec.h"
#include "agent/host/network/network_record.h"
#include "agent/nic/selection.h"

namespace pelmor::host {

namespace {

constexpr char kNoDevice[] = "this machine has no usable network device: ";

// How one attempt of the wait went.
struct attempt {
  nic::Selection sel;
  // Set when a step after the choice failed. A choice that is itself unusable leaves this empty
  // and explains itself through sel.Fix().
  std::optional<base::Error> err;
  Config numbered;
  nic::Spec spec;
};

// The text serves both the log and the refusals sent to local requests: the error first, then the
// selection's fix if it has one, joined by " -- ".
std::string reasonOf(const attempt& a) {
  if (!a.err) return a.sel.Fix();
  std::string why = a.err->message();
  if (std::string fix = a.sel.Fix(); !fix.empty()) why += " -- " + fix;
  return why;
}

}  // namespace

// Works on a copy, so the caller's config keeps its tap names. Applying the same layout twice
// changes nothing more, which matters because netSpec applies it itself and awaitNetwork applies
// it again to the config it returns.
Config applySubstrate(Config config, bool bridge) {
  if (bridge) {
    // The guest makes its own service identity on its own link.
    config.service_tap.clear();
    config.witness_tap.clear();
    config.witness_cidr.clear();
    config.vip_parent = "eth1";
    config.net_mode.clear();
  } else if (config.net_mode.empty()) {
    config.net_mode = "macvtap";
  }
  return config;
}

// Only describes the wanted layout; nothing on the machine is touched. On a bridge the host's
// address sits on the bridge device itself, otherwise both host addresses go on the witness tap,
// and without a witness tap the spec carries none.
nic::Spec netSpec(const Config& config, const std::string& dev, bool bridge, bool wireless) {
  const Config c = applySubstrate(config, bridge);
  nic::Spec spec{.parent = dev,
                 .bridge = bridge,
                 .ipvtap = wireless && !bridge,
                 .system_tap = c.system_tap,
                 .service_tap = c.service_tap,
                 .priv_tap = c.witness_tap};
  if (bridge) {
    spec.addrs.push_back({c.system_host_cidr, dev});
    const std::string guest = internal::bareIP(c.system_cidr);
    const std::string host = internal::bareIP(c.system_host_cidr);
    if (!guest.empty() && !host.empty()) spec.routes.push_back({guest, dev, host});
  } else if (!c.witness_tap.empty()) {
    spec.addrs.push_back({c.priv_host_cidr, c.witness_tap});
    spec.addrs.push_back({c.system_host_cidr, c.witness_tap});
  }
  return spec;
}

std::string substrateName(const nic::Spec& spec) {
  if (spec.bridge) {
    return "pelmor's bridge, built at install -- one port, the guest makes its own service "
           "identity";
  }
  if (spec.ipvtap) {
    return "ipvtap children on the station's own MAC, held in pelmor-hold -- wireless, so no "
           "failover";
  }
  return "macvtap children, no bridge and no host-IP move";
}

// Can be called repeatedly: it returns at once without a spec, without a parent, or when the
// substrate already matches. A failure is only logged and the spec stays set, so the next call
// tries again.
void convergeNetwork(const Config& config, const base::Context& ctx, nic::Substrate& substrate,
                     const base::Logf& logf, base::Duration bound) {
  std::optional<nic::Spec> spec = config.net->Get();
  if (!spec || spec->parent.empty() || substrate.Converged(*spec)) return;
  auto [step, done] = base::WithTimeout(ctx, bound);
  base::Status converged = substrate.Converge(step, *spec);
  done();
  if (!converged) {
    logf("network: could not converge the guest's L2 on {}: {}", spec->parent, converged.error());
  } else {
    logf("network: re-converged the guest's L2 on {}", spec->parent);
  }
}

namespace internal {

// Each named link must be either built according to the inventory or reported up by the
// substrate's Held. Unset names are skipped, so a config naming no link would count as present;
// awaitNetwork rules that out by returning early on an empty system_tap.
bool linksPresent(const Config& config, const base::Context& ctx, NetworkLayer& layer) {
  for (const std::string* link : {&config.system_tap, &config.service_tap, &config.witness_tap}) {
    if (link->empty()) continue;
    if (!nic::Built(layer.inventory, *link) && !layer.substrate.Held(ctx, *link).up) return false;
  }
  return true;
}

// Success means that the attempt may go on, not that the member was swapped: a running guest keeps
// the one it has. Without a guest_running hook the guest is taken as not running.
base::Status swapBeforeLaunch(const Config& config, const base::Context& ctx,
                              const nic::Selection& sel, const base::Logf& logf,
                              NetworkLayer& layer) {
  if (layer.guest_running && layer.guest_running(ctx)) {
    logf(
        "network: {} outranks {}'s member, but the guest is running on it; it keeps the member "
        "it has",
        sel.swap_in, sel.dev);
    return {};
  }
  logf("network: {} outranks {}'s member; swapping it in before the guest starts", sel.swap_in,
       sel.dev);
  auto [swap, done] = budget(config.beat, ctx, layer.timing.swap);
  base::Status swapped = layer.swap ? layer.swap(swap, sel.dev, sel.swap_in)
                                    : base::Fail(base::Error("no member swap on this host"));
  done();
  if (!swapped) {
    return base::Fail(base::Wrapf(swapped.error(), "swapping {} into {}", sel.swap_in, sel.dev));
  }
  logf("network: {} is {}'s member", sel.swap_in, sel.dev);
  return {};
}

void reportDegraded(const Config& config, const base::Context& ctx, degraded* deg,
                    const base::Logf& logf, base::Duration bound) {
  if (deg == nullptr || deg->rep == nullptr) return;
  api::ReportRequest request;
  request.status.node_name = config.node;
  request.status.role = config.role;
  request.status.agent_version = config.version;
  request.status.tenant = deg->tenant;
  // Name and manifest only: without a guest nothing is known of the apps' state.
  for (const AppSpec& app : config.apps) {
    if (!app.manifest.empty()) request.status.apps.push_back({app.name, app.manifest, "", ""});
  }
  request.outcomes = deg->pending;
  auto [step, done] = base::WithTimeout(ctx, bound);
  base::Result<std::vector<api::Directive>> directives = deg->rep->Report(step, request);
  done();
  if (!directives) {
    logf("report to controller failed while degraded: {}", directives.error());
    return;
  }
  // Cleared only once a report got through, so after a failure the same outcomes go out again. The
  // refusals added below wait for the next report: two directives received now become two failed
  // outcomes then.
  deg->pending.clear();
  for (const api::Directive& d : *directives) {
    logf("refusing {} from the controller: this node has no usable network device", d.kind);
    deg->pending.push_back(api::Failed(
        d.id, "this machine has no usable network device for its VM, so it is not running one"));
  }
}

// Serves as the pause between attempts while still answering the admin socket. Returns success
// when the tick has run out, and the context's error when the wait ended for another reason.
base::Status waitTick(const Config& config, const base::Context& ctx, LocalRequests& local,
                      const std::string& why, const base::Logf& logf, base::Duration tick) {
  if (config.beat != nullptr) config.beat->beat();
  // Fixed before the loop, so a stream of requests cannot stretch the tick.
  const base::SteadyTime deadline = std::chrono::steady_clock::now() + tick;
  for (;;) {
    auto rq = local.TakeUntil(deadline, ctx);
    if (!rq) {
      if (rq.error() == base::WaitEnd::kDeadline) return {};
      return base::Fail(ctx.Err().error());
    }
    // A stop is carried out even without a network; every other kind is refused with the current
    // reason.
    if (rq->d.kind == "stop") {
      rq->resp->Post(applyStop(config, rq->d, logf));
      continue;
    }
    logf("admin socket: refusing {} -- the node has no usable network device", rq->d.kind);
    rq->resp->Post(api::Failed(rq->d.id, kNoDevice + why));
  }
}

}  // namespace internal

// Blocks until a device is usable. Failed attempts are retried rather than returned, so the only
// errors that come out are those of waitTick, when the wait itself is cut short.
base::Result<Config> awaitNetwork(const Config& config, const base::Context& ctx,
                                  LocalRequests& local, degraded* deg, const base::Logf& logf,
                                  NetworkLayer& layer) {
  if (config.system_tap.empty()) return config;
  const nic::Inventory& inv = layer.inventory;
  const std::string recorded_parent = recordedNetwork(config).parent;

  // Adoption: the guest's links stand already (the agent restarted while the guest kept
  // running); nothing is converged before the observe loop's first pass.
  if (internal::linksPresent(config, ctx, layer)) {
    nic::Selection sel;
    std::string dev = inv.ParentOf(config.system_tap);
    if (dev.empty()) dev = layer.substrate.Held(ctx, config.system_tap).parent;
    if (!dev.empty()) {
      sel.dev = dev;
      sel.bridge = inv.IsBridge(dev);
      sel.wireless = inv.Wireless(dev);
      if (!config.nic_override.empty() && config.nic_override != dev) {
        // Evaluated only to decide whether to log. sel.dev remains the device the links stand on,
        // so an override does not move a standing guest here.
        nic::Selection named = nic::Select(inv, config.nic_override, dev);
        if (named.dev != dev || !named.swap_in.empty()) {
          logf(
              "network: NIC names {}, but the guest's L2 stands on {}; it moves when {} is "
              "gone, or at the next machine start",
              config.nic_override, dev, dev);
        }
      }
    } else {
      // No parent was found for the standing links, so the selection supplies a device, if it can.
      sel = nic::Select(inv, config.nic_override, recorded_parent);
    }
    base::Result<Config> numbered = numberThisNode(config, ctx, sel.dev, logf, layer.numbering);
    // Not fatal: control falls through to the loop below, which numbers the node again and also
    // converges.
    if (!numbered) {
      logf("network: {}", numbered.error());
    } else if (!sel.dev.empty()) {
      nic::Spec spec = netSpec(*numbered, sel.dev, sel.bridge, sel.wireless);
      Config out = applySubstrate(*numbered, sel.bridge);
      logf("network: the guest's L2 is already up on {} ({})", sel.dev, substrateName(spec));
      out.net->Set(std::move(spec));
      return out;
    } else {
      logf(
          "network: the guest's L2 is already up; this agent did not build it and will not "
          "touch it");
      // No spec is set on this path. With none in config.net, convergeNetwork returns at once and
      // leaves these links alone.
      return *numbered;
    }
  }

  // One deadline for the whole wait, not renewed per device. With a settle time of 30 s and ticks
  // of 10 s, rounds at 0, 10 and 20 s may wait, and the one at 30 s chooses regardless.
  const base::SteadyTime settle_until = layer.clock.SteadyNow() + layer.timing.settle;
  // The last reasons logged, for settling and for failed attempts, so that an unchanged reason is
  // not logged on every tick.
  std::string held, said;
  attempt a;
  for (;;) {
    if (std::string settling = inv.Settling(); !settling.empty() && config.nic_override.empty() &&
                                               layer.clock.SteadyNow() < settle_until) {
      const std::string why =
          settling + " has a link and no default route yet; waiting for it before choosing";
      if (why != held) logf("network: {}", why), held = why;
      if (base::Status t = internal::waitTick(config, ctx, local, why, logf, layer.timing.tick); !t)
        return base::Fail(t.error());
      continue;
    }
    // Starts afresh, since an error left from the previous round would keep this one from
    // succeeding.
    a = attempt{};
    {
      auto [choose, done] = base::WithTimeout(ctx, layer.timing.step);
      a.sel = nic::Choose(choose, inv, config.nic_override, recorded_parent);
      done();
    }
    // Comes before numbering and converging, which are both skipped when the swap fails.
    if (a.sel.Usable() && !a.sel.swap_in.empty()) {
      if (base::Status s = internal::swapBeforeLaunch(config, ctx, a.sel, logf, layer); !s) {
        a.err = s.error();
      }
    }
    if (a.sel.Usable() && !a.err) {
      auto [step, done] = base::WithTimeout(ctx, layer.timing.step);
      base::Result<Config> numbered = numberThisNode(config, ctx, a.sel.dev, logf, layer.numbering);
      if (!numbered) {
        a.err = numbered.error();
      } else {
        a.numbered = std::move(*numbered);
        a.spec = netSpec(a.numbered, a.sel.dev, a.sel.bridge, a.sel.wireless);
        if (base::Status c = layer.substrate.Converge(step, a.spec); !c) a.err = c.error();
      }
      done();
    }
    if (a.sel.Usable() && !a.err) break;
    const std::string why = reasonOf(a);
    if (why != said) logf("network: no usable device yet: {}", why), said = why;
    if (deg != nullptr) deg->waited = true;
    internal::reportDegraded(config, ctx, deg, logf, layer.timing.step);
    if (base::Status t = internal::waitTick(config, ctx, local, why, logf, layer.timing.tick); !t)
      return base::Fail(t.error());
  }
  // said is filled only by a failed attempt, so a wait for settling alone does not produce this
  // line.
  if (!said.empty()) logf("network: {} is usable again", a.sel.dev);
  Config out = applySubstrate(std::move(a.numbered), a.spec.bridge);
  // Logged before the spec is moved out on the next line.
  logf("network: the guest's L2 hangs off {} ({})", a.spec.parent, substrateName(a.spec));
  out.net->Set(std::move(a.spec));
  return out;
}

}  // namespace pelmor::host
