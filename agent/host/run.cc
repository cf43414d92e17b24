#include "agent/host/run.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/guest/config.h"
#include "agent/guest/control.h"
#include "agent/guest/manager.h"
#include "agent/host/alerts/alert_store.h"
#include "agent/host/alerts/config_set.h"
#include "agent/host/alerts/deadman_episode.h"
#include "agent/host/alerts/update_alerter.h"
#include "agent/host/apps/app_kinds.h"
#include "agent/host/apps/app_records.h"
#include "agent/host/apps/catalog.h"
#include "agent/host/backup/backup_settings.h"
#include "agent/host/backup/backup_wiring.h"
#include "agent/host/core/agent_lock.h"
#include "agent/host/core/beat.h"
#include "agent/host/core/environment.h"
#include "agent/host/core/escalate.h"
#include "agent/host/core/identity.h"
#include "agent/host/core_kinds.h"
#include "agent/host/doors/admin_port.h"
#include "agent/host/doors/admin_socket.h"
#include "agent/host/doors/cert_requester.h"
#include "agent/host/doors/controller.h"
#include "agent/host/doors/controller_directives.h"
#include "agent/host/doors/dispatch.h"
#include "agent/host/doors/lane.h"
#include "agent/host/flock/mesh_cache.h"
#include "agent/host/flock/nesk_kinds.h"
#include "agent/host/flock/nesk_runner.h"
#include "agent/host/flock/pair.h"
#include "agent/host/flock_kinds.h"
#include "agent/host/guest/bring_up.h"
#include "agent/host/guest/finish_install.h"
#include "agent/host/guest/guest_client.h"
#include "agent/host/guest/guest_recovery.h"
#include "agent/host/guest/guest_update.h"
#include "agent/host/guest/guest_update_timer.h"
#include "agent/host/guest/os_upgrade.h"
#include "agent/host/install/registry_entries.h"
#include "agent/host/machine/bring_up_machine.h"
#include "agent/host/machine/guest_disks.h"
#include "agent/host/machine/guest_spec.h"
#include "agent/host/metrics_aggregator.h"
#include "agent/host/network/host_network.h"
#include "agent/host/network/reparent.h"
#include "agent/host/network/restart_gate.h"
#include "agent/host/network/vip_lease_config.h"
#include "agent/host/observe.h"
#include "agent/host/run_alerts.h"
#include "agent/host/service/power_readings.h"
#include "agent/host/service/ready.h"
#include "agent/host/service/self_updater.h"
#include "agent/host/service/stop.h"
#include "agent/host/service/unit_tree.h"
#include "agent/host/telemetry_writer.h"
#include "agent/nic/fingerprint.h"
#include "agent/platform/account_info.h"
#include "agent/platform/routes.h"
#include "agent/reportcard/readers.h"
#include "agent/reportcard/vip_check.h"
#include "agent/selfupdate/layout.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/task_group.h"
#include "base/tz/location.h"
#include "base/wake.h"
#include "shared/notify/ntfy.h"

namespace pelmor::host {
namespace {

// The guest readiness manager's settings for this node.
guest::Config guestConfig(const Config& cfg, const base::Logf& logf) {
  guest::Config g;
  g.health_url = cfg.health_url;
  g.vip_dev = cfg.vip_dev;
  g.diskless = cfg.diskless;
  g.resource = cfg.resource.name;
  g.reactor_snippet = cfg.reactor_snippet;
  g.logf = logf;
  return g;
}

// Certificates reach the guest's volume through the readiness manager over the client that
// holds the guest when the act runs.
class ManagerCertWriter final : public CertWriter {
 public:
  ManagerCertWriter(std::shared_ptr<GuestClient> client, guest::Config cfg)
      : client_(std::move(client)), cfg_(std::move(cfg)) {}

  base::Status WriteCert(const base::Context& ctx, const std::string& cert,
                         const std::string& key) override {
    auto control = std::make_shared<guest::ClientControl>(client_->client());
    return guest::NewManager(control, cfg_).WriteCert(ctx, cert, key);
  }

 private:
  std::shared_ptr<GuestClient> client_;
  guest::Config cfg_;
};

// Everything Run holds for its whole life. Members are declared in the order of their making;
// they go in reverse, after `finish` has closed the channel, powered the guest off when asked and
// cancelled the node context, so every task below ends before what it uses.
class AgentRun {
 public:
  AgentRun(const base::Context& ctx, Config cfg, const base::Logf& logf)
      : cfg_(std::move(cfg)), logf_(logf), node_pair_(base::WithCancelCause(ctx)) {}

  base::Status run();

 private:
  // Logs the version, opens the alert store and asks the restart gate: true when the agent must
  // not start, before anything else has started and before readiness.
  bool refusedByRestartGate();
  // False (no error) when the agent was stopped before the guest was up.
  base::Result<bool> startUp();
  // Bring-up's network steps before the guest starts: false when the start-up ended meanwhile.
  bool awaitTheNetwork();
  void recordTheNetwork();
  base::Result<bool> bringUpGuest(const base::Context& ctx);
  // Hands the guest to recovery until it answers again; false when the agent is stopping.
  bool recoverGuest(const base::Context& ctx);
  void hold(std::shared_ptr<GuestClient> client);
  GuestSystemDeps guestSystemDeps();
  // The guest's links, reached through its QEMUSpec at each call.
  GuestLinks guestLinks();
  MirrorDeps mirrorDeps();
  ReparentDeps reparentDeps();
  // The loop's network check: a due re-parent, then the link mirror.
  base::Status networkCheck(const base::Context& ctx);
  // Watches the host's interface changes for the loop when the guest is bridged.
  void watchLinkChanges();
  // False when the agent was stopped while the install was being finished.
  bool finishFreshInstall();
  // The kinds that go to the guest system record: OS updates and the rescue.
  void registerGuestSystem();
  base::Status observeLoop();
  base::Status finish(base::Status result);

  Config cfg_;
  const base::Logf logf_;
  std::unique_ptr<notify::Notifier> push_;
  std::unique_ptr<AlertStore> store_;
  std::pair<base::Context, base::CancelCauseFunc> node_pair_;
  const base::Context& node_ = node_pair_.first;
  std::unique_ptr<platform::UnitRunner> units_;
  std::unique_ptr<platformWitness> witness_;
  std::unique_ptr<cloud::HTTP> controller_;  // none: no reports, no metrics
  std::string tenant_;
  std::unique_ptr<MetricsAggregator> agg_;
  std::unique_ptr<neskRunner> nesk_;
  std::unique_ptr<UnitGuestMachine> machine_;
  base::OsCommandRunner runner_;
  std::unique_ptr<HostNetwork> network_;
  bool moved_ = false;  // this node now serves on another LAN than it last did
  std::unique_ptr<Beat> beat_;
  std::unique_ptr<platform::AccountInfo> documents_;  // the install user's Documents reader
  std::unique_ptr<catalogState> catalog_;
  base::Wake ready_;  // both the doors and the lane's results wake the loop through it
  LocalRequests local_{&ready_};
  std::unique_ptr<TelemetryWriter> telemetry_;
  // The guest system, once a bring-up has run; before the lane, whose acts use it.
  std::unique_ptr<osUpgrade> os_;
  guestRecovery recovery_;
  std::optional<Dispatcher> dsp_;
  std::optional<ActLane> lane_;
  std::vector<api::DirectiveOutcome> pending_;
  std::shared_ptr<GuestClient> client_;
  base::SteadyTime connected_at_{};
  std::unique_ptr<hostSelfUpdater> su_;
  std::shared_ptr<diskFill> fill_;
  std::unique_ptr<runAlerts> alerts_;
  std::unique_ptr<vipLeaser> lease_;      // none without a state folder
  std::unique_ptr<addressWatch> seen_;    // none without a state folder
  mirrorKeeper mirror_;                   // the loop's and the interface-change task's
  std::optional<reparenter> reparenter_;  // one per run of the observe loop
  base::TaskGroup servers_;  // the admin socket and the admin port; they end with the node
};

base::Status AgentRun::run() {
  if (refusedByRestartGate()) return {};
  base::Result<bool> started = startUp();
  if (!started) return finish(base::Fail(started.error()));
  return finish(*started ? observeLoop() : base::Status{});
}

base::Status AgentRun::finish(base::Status result) {
  if (client_ != nullptr) client_->client().Close();
  if (shuttingDown(node_)) {
    shutDown(cfg_, node_, *units_, logf_);
    result = {};
  }
  node_pair_.second(base::Error(base::kErrCanceled));
  servers_.Wait();
  return result;
}

bool AgentRun::refusedByRestartGate() {
  if (cfg_.version.empty()) {
    logf_("pelmor-agent starting (development build — no version stamped)");
  } else {
    logf_("pelmor-agent starting, version {}", cfg_.version);
  }
  if (base::Status listed = ListThisInstall(cfg_.version, cfg_.data_folder); !listed) {
    logf_("could not list version {} and its size in Installed apps: {}", cfg_.version,
          listed.error());
  }
  if (!cfg_.notify_url.empty()) push_ = notify::Ntfy(cfg_.notify_url);
  store_ = std::make_unique<AlertStore>(AlertStorePath(cfg_.data_folder), push_.get(), logf_,
                                        base::RealClock(), tz::LoadLocal().value_or(tz::UTC()));
  return restartGate(cfg_, node_, *ThisMachinePowerReadings(), store_.get(), logf_);
}

base::Result<bool> AgentRun::startUp() {
  cfg_.down = node_pair_.second;
  // The guest and every other unit of this install live in its own cgroup tree.
  auto units = OpenUnits(cfg_.data_folder);
  if (!units) return base::Fail(base::Wrapf(units.error(), "host"));
  units_ = std::move(*units);
  machine_ = std::make_unique<UnitGuestMachine>(*units_);
  network_ = std::make_unique<HostNetwork>(runner_, *machine_, ProcessEnvironment());

  beat_ = newBeat(cfg_.data_folder, logf_, base::RealClock(), beatTick(ProcessEnvironment()));
  cfg_.beat = beat_.get();
  documents_ = platform::ThisMachineAccounts(cfg_.install_user);
  makeBackupCells(cfg_, *documents_, logf_);

  catalog_ = newCatalog(cfg_, node_, logf_);
  cfg_.catalog = catalog_.get();
  restoreInstalledApps(cfg_, logf_);
  if (catalog_ != nullptr) servers_.Go([this] { watch(catalog_.get(), node_); });

  Ready();

  servers_.Go(
      [this, cfg = cfg_] { serveLocal(node_, cfg.admin_sock, cfg.install_user, local_, logf_); });

  if (!finishFreshInstall()) return false;

  ProcessEnvironment env;
  base::Result<Config> minted = mintIdentity(cfg_, env, logf_);
  if (!minted) return base::Fail(base::Wrapf(minted.error(), "host"));
  cfg_ = std::move(*minted);
  restorePairedMesh(cfg_, logf_);
  witness_ = std::make_unique<platformWitness>(*units_, forwarderRecordPath(cfg_));
  nesk_ = newNeskRunner(cfg_, network_->inventory(), logf_);
  controller_ = newController(cfg_, logf_);
  tenant_ = resolveTenant(cfg_, node_, controller_.get(), logf_);

  telemetry_ = newTelemetryWriter(cfg_, node_, logf_);
  const selfupdate::Layout layout = selfupdate::New(cfg_.update_base, cfg_.update_run_dir);
  prepareBackupFolder(cfg_, logf_);

  if (!awaitTheNetwork()) return false;
  servers_.Go([this, cfg = cfg_] { serveBackupFolder(cfg, node_, logf_); });

  // The disks are made in the background since the install finisher; they must be there before
  // the guest is.
  if (base::Status made = joinFill(cfg_, node_, local_, *fill_, logf_); !made) {
    if (node_.Done()) return false;
    return base::Fail(made.error());
  }

  lease_ = newVIPLeaser(cfg_, network_->inventory(), [this] { return guestLinks(); });
  cfg_.lease = lease_.get();
  seen_ = newAddressWatch(cfg_);
  base::Result<bool> up = bringUpGuest(node_);
  if (!up || !*up) return up;
  if (lease_ != nullptr) servers_.Go([this] { lease_->run(node_, logf_); });
  recordTheNetwork();
  checkFastNIC(cfg_, node_, network_->inventory(), store_.get(), logf_);
  watchLinkChanges();

  // An update that was reverted left its reason for the agent it put back: this one.
  if (auto failure = layout.TakeFailure()) {
    escalate(node_, store_.get(), logf_, "pelmor-agent", "host bundle update", failure->first,
             " and rolled back", base::Error(failure->second));
  }

  warnIfMeshForgotten(cfg_, node_, *client_, store_.get(), logf_);
  if (controller_ != nullptr && !cfg_.apps.empty()) {
    agg_ = std::make_unique<MetricsAggregator>(cfg_.metrics_window, logf_);
  }
  alerts_ = newRunAlerts(cfg_, store_.get(), logf_, ThisMachineReaders());
  alerts_->jobs.documents = documents_.get();
  servers_.Go([this, cfg = cfg_] { watchUpdates(cfg, node_, store_.get(), logf_); });
  servers_.Go([this, cfg = cfg_] { serveAdminPort(node_, cfg.admin_port_sock, local_, logf_); });

  dsp_.emplace(coreDispatcher(store_.get(), logf_));
  registerOperatorKinds(*dsp_, nesk_.get(), &network_->inventory());
  registerBackupKinds(*dsp_);
  registerAppKinds(*dsp_);
  su_ = std::make_unique<hostSelfUpdater>(layout, UpdateTasks(*units_, layout), cfg_.version);
  dsp_->Register("agent-update", [su = su_.get()](const DirectiveCall& call) {
    return applyAgentUpdate(call.ctx, call.d, su, call.n, call.cfg.beat, call.logf);
  });
  registerGuestSystem();
  registerFlockKinds(*dsp_, os_.get(), witness_.get());
  registerNeskKinds(*dsp_, nesk_.get());
  servers_.Go([this, cfg = cfg_] { guestUpdateTimer(cfg, node_, local_, store_.get(), logf_); });
  lane_.emplace(&ready_);
  cfg_.acts = &*lane_;
  return true;
}

bool AgentRun::awaitTheNetwork() {
  ProcessEnvironment env;
  NetworkLayer layer = network_->layer(cfg_, env, logf_);
  degraded deg;
  deg.rep = controller_.get();
  deg.tenant = tenant_;
  base::Result<Config> net = awaitNetwork(cfg_, node_, local_, &deg, logf_, layer);
  // Refusals of the controller's directives still queued travel with the loop's first report.
  pending_.insert(pending_.end(), deg.pending.begin(), deg.pending.end());
  if (!net) return false;
  cfg_ = std::move(*net);
  if (deg.waited) {
    logf_("network: a device is available again; re-resolving this node's identity");
    tenant_ = resolveTenant(cfg_, node_, controller_.get(), logf_);
  }
  if (std::optional<nic::Spec> spec = cfg_.net->Get()) {
    moved_ = nic::Compare(recordedNetwork(cfg_),
                          nic::Read(node_, network_->inventory(), spec->parent)) == nic::kElsewhere;
  }
  return true;
}

void AgentRun::recordTheNetwork() {
  if (moved_) {
    logf_("network: this node is on a different network than the one it last served on");
    checkMovedLAN(cfg_, node_, network_->adapters(), store_.get(), logf_);
  }
  recordNetwork(cfg_, node_, RecordDeps{network_->inventory()}, logf_);
}

GuestSystemDeps AgentRun::guestSystemDeps() {
  GuestSystemDeps deps;
  deps.machine = machine_.get();
  deps.spec = [this](const Config& c) { return guestSpec(c, network_->adapters()); };
  deps.bring_up = [this](const Config& c, const base::Context& ctx,
                         const platform::QEMUSpec& spec) {
    BringUpDeps d{
        .machine = *machine_,
        .routes = platform::Routes(runner_),
        .waits = {},
        .vip_router =
            [this](const base::Context& c) { return vipGateway(cfg_, c, network_->inventory()); },
        .vip_lease =
            [this](const base::Context& c, bool fresh) {
              if (lease_ == nullptr) return std::pair<std::string, bool>{};
              std::optional<nic::Spec> net = cfg_.net->Get();
              std::string addr = lease_->acquire(c, fresh, logf_, net.value_or(nic::Spec{}));
              return std::pair{addr, lease_->active()};
            },
        .witness = witness_.get()};
    return bringUp(c, ctx, spec, logf_, d);
  };
  return deps;
}

bool AgentRun::finishFreshInstall() {
  const selfupdate::Layout layout = selfupdate::New(cfg_.update_base, cfg_.update_run_dir);
  std::unique_ptr<selfupdate::TaskScheduler> tasks = UpdateTasks(*units_, layout);
  FinishTools tools{.tasks = tasks.get(),
                    .lay_down = [this](const base::Context&, const std::string& staging) {
                      return placeGuestImage(cfg_, staging, logf_);
                    }};
  base::Result<std::shared_ptr<diskFill>> fill =
      finishInstall(cfg_, node_, local_, store_.get(), logf_, tools);
  if (!fill) return false;
  fill_ = std::move(*fill);
  return true;
}

void AgentRun::registerGuestSystem() {
  for (const char* kind : {"update-vm", "upgrade-system"}) {
    dsp_->Register(kind, [os = os_.get()](const DirectiveCall& call) {
      return applyGuestUpdate(call.cfg, call.ctx, call.d,
                              GuestUpdateTools{.reader = os, .upgrader = os, .n = call.n},
                              call.logf);
    });
  }
  // The service address: recorded in config.env, then the guest restarted to take it.
  dsp_->Register("config-set", [this, os = os_.get()](const DirectiveCall& call) {
    const vipDeps deps{
        .host_cidr =
            [this](const std::string& adapter) {
              return nic::HostCIDR(network_->inventory(), adapter);
            },
        .vip_check = reportcard::VIPCheck,
        .address_answers = reportcard::AddressAnswers,
        .clear_refusal =
            [this] {
              if (lease_ != nullptr) lease_->clear();
            },
        .reboot_guest = [os](const base::Context& ctx) { return os->RebootGuest(ctx); }};
    auto [backup, ours] = applyBackupSetting(call.cfg, call.ctx, call.d, call.r.get(), call.logf);
    if (ours) return backup;
    return applyConfigSet(call.cfg, call.ctx, call.d, call.r.get(), deps, call.logf);
  });
  dsp_->Register("rescue", [os = os_.get()](const DirectiveCall& call) {
    return applyRescue(call.cfg, call.ctx, call.d, os, call.logf);
  });
}

GuestLinks AgentRun::guestLinks() {
  const platform::Guest g = machine_->Adopt(guestSpec(cfg_, network_->adapters()));
  return {[g](const base::Context& ctx, bool up) { return g.SetSystemLink(ctx, up); },
          [g](const base::Context& ctx, bool up) { return g.SetServiceLink(ctx, up); }};
}

MirrorDeps AgentRun::mirrorDeps() {
  return {
      .member = [this](const std::string& bridge) { return network_->inventory().Member(bridge); },
      .set_link = [this](const base::Context& ctx,
                         bool up) { return guestLinks().system(ctx, up); },
      .announce =
          [this](const base::Context& ctx) {
            return machine_->Adopt(guestSpec(cfg_, network_->adapters())).AnnounceSelf(ctx);
          },
      .ask_now =
          [this] {
            if (lease_ != nullptr) lease_->askNow();
          }};
}

ReparentDeps AgentRun::reparentDeps() {
  ReparentDeps deps = network_->reparentDeps(cfg_, logf_);
  ProcessEnvironment env;
  const std::string file = env.Get("PELMOR_CONFIG");
  deps.config_file = file.empty() ? DefaultConfigFile(cfg_.data_folder) : file;
  deps.rescue = [this](const base::Context& ctx) { return os_->RescueGuest(ctx); };
  deps.record = [this](const base::Context& ctx) {
    recordNetwork(cfg_, ctx, RecordDeps{network_->inventory()}, logf_);
  };
  return deps;
}

base::Status AgentRun::networkCheck(const base::Context& ctx) {
  const ReparentDeps deps = reparentDeps();
  auto [dev, relation] = reparenter_->consider(ctx, cfg_, base::RealClock().Now(), logf_, deps);
  if (!dev.empty()) {
    base::Status moved = reparent(cfg_, ctx, store_.get(), dev, relation, logf_, deps);
    // The guest was restarted: the run adopts it again and starts a fresh loop.
    if (moved) return base::Fail(base::Error(guestfirmware::kErrChannelDown));
    logf_("network: {}", moved.error());
  }
  mirror_.follow(cfg_.net->Get(), ctx, mirrorDeps(), logf_);
  return {};
}

void AgentRun::watchLinkChanges() {
  std::optional<nic::Spec> spec = cfg_.net->Get();
  if (!spec || !spec->bridge) return;
  base::Result<std::shared_ptr<nic::LinkChangeQueue>> queue = network_->adapters().LinkChanges();
  if (!queue) {
    logf_(
        "network: no interface-change notifications ({}); the guest's link follows the NIC's "
        "carrier at each network check only",
        queue.error());
    return;
  }
  servers_.Go([this, q = *queue] {
    while (q->Receive(node_)) mirror_.follow(cfg_.net->Get(), node_, mirrorDeps(), logf_);
  });
}

void AgentRun::hold(std::shared_ptr<GuestClient> client) {
  client_ = std::move(client);
  connected_at_ = std::chrono::steady_clock::now();
}

// Brings the guest up under `ctx`: launched or adopted, greeted and converged. A guest that never
// answered goes to recovery, which waits for it, re-converges, restarts or relaunches it; false
// when `ctx` ended first.
base::Result<bool> AgentRun::bringUpGuest(const base::Context& ctx) {
  GuestSystemDeps deps = guestSystemDeps();
  const platform::QEMUSpec spec = guestSpec(cfg_, network_->adapters(), logf_);
  base::Result<BroughtUp> up = deps.bring_up(cfg_, ctx, spec);
  if (!up && !ctx.Done() && up.error().Is(kErrNoChannel)) {
    logf_("the guest never answered during bring-up ({}); the recovery ladder has it", up.error());
    os_ = std::make_unique<osUpgrade>(cfg_, machine_->Adopt(spec), nullptr,
                                      guestConfig(cfg_, logf_), logf_, std::move(deps));
    return recoverGuest(ctx);
  }
  if (!up) {
    if (ctx.Done()) {
      logf_("shutting down during bring-up: {}", up.error());
      return false;
    }
    return base::Fail(up.error());
  }
  if (!up->quorate) {
    logf_("bring-up: {} is not quorate after {}; observing until it is", cfg_.resource.name,
          base::FormatDuration(bringUpBudget(cfg_)));
  }
  os_ = std::make_unique<osUpgrade>(cfg_, up->guest, up->client, guestConfig(cfg_, logf_), logf_,
                                    std::move(deps));
  hold(up->client);
  return true;
}

// While recovery runs the loop is not reading the doors: `stop` is applied and everything else
// refused with what recovery is doing.
bool AgentRun::recoverGuest(const base::Context& ctx) {
  base::Result<std::shared_ptr<GuestClient>> back =
      recoverAnswering(cfg_, ctx, local_, *os_, recovery_, store_.get(), logf_);
  if (!back) return false;
  hold(*back);
  return true;
}

base::Status AgentRun::observeLoop() {
  const base::Context loop = lane_->stopAfter(node_, logf_);
  const guest::Config gcfg = guestConfig(cfg_, logf_);
  for (;;) {
    lane_->holding(client_);
    ObserveArgs args{
        .dsp = *dsp_,
        .local = local_,
        .ready = ready_,
        .pending = pending_,
        .telemetry = telemetry_.get(),
        .new_pass_certs =
            [client = client_, gcfg] {
              auto cr = std::make_shared<CertRequester>();
              return PassCerts{
                  .tools = {.cr = cr, .up = std::make_shared<ManagerCertWriter>(client, gcfg)},
                  .csr = cr};
            },
        .network = &network_->keeper(),
        .on_pass =
            [this, client = client_](int64_t pass) {
              if (collectsDeadmanEpisode(pass)) {
                collectDeadmanEpisode(cfg_, node_, client->client(), store_.get(), logf_);
              }
            }};
    args.jobs = &alerts_->jobs;
    mirror_.start();
    reparenter_.emplace();
    args.on_net_check = [this](const base::Context& ctx) { return networkCheck(ctx); };
    args.on_vip = [this](const base::Context& ctx, const VipAnswer& vip) {
      if (lease_ != nullptr) {
        osUpgrade* os = os_.get();
        lease_->tick(
            ctx, cfg_.acts, [os](const base::Context& c) { return os->RebootGuest(c); },
            store_.get(), logf_);
      }
      if (seen_ != nullptr) seen_->tick(ctx, vip, store_.get(), logf_);
    };
    args.rep = controller_.get();
    args.agg = agg_.get();
    args.tenant = tenant_;
    args.on_vip_read = [this, loop, client = client_](int64_t pass, const VipAnswer& vip) {
      if (pass == 0) nesk_->newSession();
      clientNeskGuest guest(client->client());
      nesk_->tick(loop, &guest, vip, logf_);
    };
    base::Status observed = observe(cfg_, loop, client_, store_.get(), args, logf_);
    mirror_.stop();
    // The loop ends without an error only with its context.
    if (observed || loop.Done()) return {};
    if (!observed.error().Is(guestfirmware::kErrChannelDown)) return observed;
    logf_("control channel down ({}); reconnecting", observed.error());
    client_->client().Close();
    if (std::optional<ActLane::Relaunch> r = lane_->relaunching()) {
      logf_("control channel replaced by a {} in flight; waiting for it", r->kind);
      auto [either, end] = base::WithCancel(loop);
      base::CancelRegistration finished = r->done.OnCancel(end);
      either.Wait();
      if (loop.Done()) return {};
    }
    if (os_->client() != nullptr && os_->client() != client_) {
      logf_("adopting the channel the upgrade path re-established");
      hold(os_->client());
      continue;
    }
    served(recovery_, std::chrono::steady_clock::now() - connected_at_);
    if (!recoverGuest(loop)) return {};
  }
}

}  // namespace

base::Status Run(const base::Context& ctx, Config cfg, const base::Logf& logf) {
  // Held until the guest is powered off and every task has ended, so that a client waiting for
  // the stop sees the agent gone only once it is.
  base::Result<base::UniqueFd> one_agent = HoldAgentLock(cfg.data_folder);
  if (!one_agent) return base::Fail(one_agent.error());
  AgentRun run(ctx, std::move(cfg), logf);
  return run.run();
}

}  // namespace pelmor::host
