#include "agent/host/observe.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "agent/guestfirmware/conn.h"
#include "agent/host/alerts/alert_store.h"
#include "agent/host/apps/app_loop.h"
#include "agent/host/apps/catalog_push.h"
#include "agent/host/core/beat.h"
#include "agent/host/doors/lane.h"
#include "agent/host/guest/dress.h"
#include "agent/host/guest/guest_client.h"
#include "agent/host/guest/resources.h"
#include "agent/host/machine/guest_spec.h"
#include "agent/host/network/network.h"
#include "agent/host/observe_flight.h"
#include "agent/host/observe_ticker.h"
#include "agent/host/status.h"
#include "agent/host/wedge.h"
#include "base/task_group.h"

namespace pelmor::host {
namespace {

using internal::CollapsingTicker;
using internal::Flight;

constexpr base::Duration kCallTimeout = std::chrono::seconds(5);

struct ReportResult {
  std::size_t sent = 0;  // outcomes carried
  std::string csr;       // the request carried
  base::Result<std::vector<api::Directive>> directives;
};

struct UploadResult {
  base::Time at;  // when the uploaded snapshot was taken
  base::Status err;
};

std::string orDash(std::string s) { return s.empty() ? "-" : s; }

// One pass: all of its state starts afresh; `pending` and the lane belong to the run.
class Pass {
 public:
  Pass(const Config& cfg, const base::Context& ctx, std::shared_ptr<GuestReader> r,
       StatusReader& sr, notify::Notifier* n, ObserveArgs& args, const base::Logf& logf)
      : cfg_(cfg),
        ctx_(ctx),
        r_(std::move(r)),
        sr_(sr),
        n_(n),
        args_(args),
        logf_(logf),
        clock_(*args.clock),
        ticker_(clock_, cfg.status_every),
        certs_(args.new_pass_certs ? args.new_pass_certs() : PassCerts{}) {
    std::tie(tasks_ctx_, cancel_tasks_) = base::WithCancel(ctx);
    if (args.jobs != nullptr) {
      auto* client = dynamic_cast<GuestClient*>(r_.get());
      jobs_.emplace(cfg_, n_, logf_, client != nullptr ? &client->client() : nullptr, *args.jobs,
                    dynamic_cast<BackupGuest*>(r_.get()));
    }
    if (args_.network != nullptr) args_.network->startRun(cfg_);
  }

  // Abandons the report and upload in flight: their answers are not wanted any more.
  ~Pass() {
    cancel_tasks_();
    tasks_.Wait();
  }

  base::Status run() {
    for (;;) {
      if (auto st = tick(); !st) return st;
      if (!wait()) return {};
      ++cycle_;
    }
  }

 private:
  void beat() {
    if (cfg_.beat != nullptr) cfg_.beat->beat();
  }

  base::Status tick() {
    const base::SteadyTime began = clock_.SteadyNow();
    if (args_.network != nullptr && cycle_ % kNetCheckTicks == 0) {
      beat();
      args_.network->check(cfg_, ctx_, logf_);
    }
    if (args_.on_net_check && cycle_ % kNetCheckTicks == 0) {
      if (base::Status moved = args_.on_net_check(ctx_); !moved) return moved;
    }
    const std::string system = internal::currentSystem(cfg_);
    beat();
    if (args_.on_pass) args_.on_pass(cycle_);
    const VipAnswer vip = readVIP(cfg_, ctx_, sr_);
    if (args_.on_vip_read) args_.on_vip_read(cycle_, vip);
    NodeSnapshot snap = snapshot(cfg_, ctx_, sr_, vip, system);
    beat();
    if (args_.network != nullptr) args_.network->each(cfg_, ctx_, vip, logf_);
    if (args_.on_vip) args_.on_vip(ctx_, vip);
    pushQuietly("alerts", [&](const base::Logf& log) {
      pushAlerts(ctx_, dynamic_cast<AlertsGuest*>(r_.get()), n_, &pushed_, log);
    });
    beat();
    if (jobs_) pushQuietly("backup", [&](const base::Logf& log) { jobs_->pushBackup(ctx_, log); });
    beat();
    pushQuietly("catalog", [&](const base::Logf& log) {
      pushCatalogView(cfg_, ctx_, catalogOp(dynamic_cast<CatalogGuest*>(r_.get())), n_,
                      catalog_pushed_, log);
    });
    beat();
    if (!cfg_.update_base.empty()) {
      FileGuestMarks marks(cfg_.update_base);
      alertGuestRevert(ctx_, marks, n_, logf_, guest_revert_alerted_);
    }
    if (snap.err && snap.err->Is(guestfirmware::kErrChannelDown)) return base::Fail(*snap.err);
    api::NodeStatus& st = snap.status;
    st.tenant = args_.tenant;
    if (jobs_) jobs_->periodic(ctx_, snap.cluster.Serving(), clock_);
    if (apps_.tick(cfg_, ctx_, r_, snap.err ? nullptr : &snap.cluster, logf_)) {
      // The snapshot listed the apps known before the volume's were adopted.
      auto [actx, cancel] = base::WithTimeout(ctx_, kAppStatusRead);
      st.apps = appStatuses(cfg_, actx, sr_, true);
      cancel();
    }
    beat();
    const bool read = readResources();
    beat();
    if (jobs_)
      jobs_->memory(ctx_, clock_.SteadyNow(), read ? &*res_ : nullptr, res_ ? &*res_ : nullptr);
    beat();
    wedgeForTest(cfg_, logf_);
    beat();
    if (read) metrics();
    beat();
    if (jobs_) jobs_->alerters(ctx_, snap, clock_.Now());
    beat();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - began);
    logf_(
        "status node={} role={} primary={} quorate={} connected={} healthy={} probe={} apps={} "
        "bundle={}{} tick={}ms",
        st.node_name, st.role, st.quorum.primary, st.quorum.quorate, st.quorum.connected,
        st.healthy, orDash(snap.url), orDash(appLog(st.apps)), orDash(st.guest_bundle),
        resourceLog(res_ ? &*res_ : nullptr), took.count());
    if (cfg_.healthy) cfg_.healthy->store(st.healthy);
    beat();
    if (args_.rep != nullptr) report(st);
    beat();
    return {};
  }

  // A dashboard copy that fails is sent again on every tick until one goes through: its lines are
  // logged when their text changes, and a tick that logs none for the copy (it went through, or
  // had nothing new to send) ends that state, so that the next failure is told again.
  void pushQuietly(std::string_view copy, const std::function<void(const base::Logf&)>& push) {
    bool said = false;
    const base::Logf log([&](std::string_view line) {
      said = true;
      copies_.SayFor(copy, "{}", line);
    });
    push(log);
    if (!said) copies_.Forget(copy);
  }

  // Due on every tick with a telemetry file, else once a minute from the pass's first tick.
  bool readResources() {
    const base::SteadyTime now = clock_.SteadyNow();
    if (cfg_.telemetry_path.empty() && res_next_ && now < *res_next_) return false;
    res_ = resources(cfg_, ctx_, r_.get());
    res_next_ = now + kResourcesEvery;
    writeTelemetry(args_.telemetry, *res_);
    return true;
  }

  void metrics() {
    if (args_.agg == nullptr || args_.rep == nullptr) return;
    args_.agg->add(clock_.Now(), &*res_);
    if (auto done = upload_.take()) {
      if (!done->err) {
        logf_("metrics upload failed: {}", done->err.error().message());
      } else {
        args_.agg->prune(done->at);
      }
    }
    if (!upload_.idle()) return;
    const base::Time at = clock_.Now();
    upload_.start(tasks_, [ctx = tasks_ctx_, rep = args_.rep, node = cfg_.node, at,
                           snap = args_.agg->snapshot()] {
      auto [call, cancel] = base::WithTimeout(ctx, kCallTimeout);
      UploadResult out{at, rep->ReportMetrics(call, node, snap)};
      cancel();
      return out;
    });
  }

  void report(const api::NodeStatus& st) {
    if (auto done = report_.take()) takeReport(std::move(*done));
    if (!report_.idle()) return;
    api::ReportRequest req;
    req.status = st;
    const std::string csr = certs_.csr ? certs_.csr->pending() : std::string();
    req.csr.assign(csr.begin(), csr.end());
    req.outcomes = args_.pending;
    report_.start(tasks_, [ctx = tasks_ctx_, rep = args_.rep, &sr = sr_, req = std::move(req),
                           csr]() mutable {
      auto [call, cancel] = base::WithTimeout(ctx, kCallTimeout);
      mdnsNames(call, sr, req.status);
      ReportResult out{req.outcomes.size(), csr, rep->Report(call, req)};
      cancel();
      return out;
    });
  }

  void takeReport(ReportResult done) {
    if (!done.directives) {
      logf_("report to controller failed: {}", done.directives.error().message());
      return;
    }
    if (certs_.csr && !done.csr.empty()) certs_.csr->clearIf(done.csr);
    std::vector<api::DirectiveOutcome>& pending = args_.pending;
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(
                                                         std::min(done.sent, pending.size())));
    for (const api::Directive& d : *done.directives) {
      // A repeat of one still running or waiting to be reported must not run twice.
      if (ours(cfg_.acts, d.id, pending)) continue;
      beat();
      auto [o, handled] =
          host::run(ctx_, cfg_, args_.dsp, d, Origin::kCloud, std::nullopt, r_, certs_.tools);
      if (handled) finish(pending, logf_, ActResult{d, std::move(o), std::nullopt});
    }
  }

  // Serves the lane's results and the doors' requests until the next tick is due; false when the
  // loop's context ended.
  bool wait() {
    for (;;) {
      if (ctx_.Done()) return false;
      serveReady();
      if (ticker_.take()) return true;
      // The ticker runs on the injected clock; the wait itself on the real one, for as long as
      // the injected clock says is left.
      const base::SteadyTime deadline =
          std::chrono::steady_clock::now() + (ticker_.next() - clock_.SteadyNow());
      if (auto end = args_.ready.WaitUntil(deadline, ctx_);
          !end && end.error() == base::WaitEnd::kContextDone) {
        return false;
      }
    }
  }

  void serveReady() {
    ActLane* lane = cfg_.acts;
    for (;;) {
      bool served = false;
      if (lane != nullptr) {
        if (auto done = lane->takeResult()) {
          lane->drained(done->d.id);
          const api::Directive d = done->d;
          const api::DirectiveOutcome o = done->o;
          finish(args_.pending, logf_, std::move(*done));
          apps_.finished(cfg_, d, o, logf_);
          served = true;
        }
      }
      if (auto rq = args_.local.TryTake()) {
        beat();
        auto [o, handled] =
            host::run(ctx_, cfg_, args_.dsp, rq->d, Origin::kLocal, *rq, r_, certs_.tools);
        if (handled) {
          finish(args_.pending, logf_, ActResult{rq->d, o, *rq});
          apps_.finished(cfg_, rq->d, o, logf_);
        }
        served = true;
      }
      if (!served || ctx_.Done()) return;
    }
  }

  Config cfg_;
  const base::Context& ctx_;
  const std::shared_ptr<GuestReader> r_;
  StatusReader& sr_;
  notify::Notifier* const n_;
  ObserveArgs& args_;
  const base::Logf& logf_;
  base::Clock& clock_;

  base::ChangeLog copies_{logf_};
  CollapsingTicker ticker_;
  std::int64_t cycle_ = 0;
  std::int64_t pushed_ = -1;          // the first tick always copies the alerts
  std::string catalog_pushed_;        // empty: the first tick of a pass pushes the catalog record
  std::string guest_revert_alerted_;  // the reverted guest release last alerted in this pass
  PassCerts certs_;
  std::optional<telemetry::NodeResources> res_;
  std::optional<base::SteadyTime> res_next_;
  Flight<ReportResult> report_;
  Flight<UploadResult> upload_;
  std::optional<loopJobs> jobs_;
  appLoop apps_;

  base::Context tasks_ctx_ = base::Context::Background();
  base::CancelFunc cancel_tasks_;
  // Last: its tasks use the members above.
  base::TaskGroup tasks_;
};

}  // namespace

base::Status observe(const Config& cfg, const base::Context& ctx, std::shared_ptr<GuestReader> r,
                     notify::Notifier* n, ObserveArgs& args, const base::Logf& logf) {
  auto* sr = dynamic_cast<StatusReader*>(r.get());
  if (sr == nullptr) return base::Fail(base::Error("observe: the guest client reads no status"));
  Pass pass(cfg, ctx, std::move(r), *sr, n, args, logf);
  return pass.run();
}

}  // namespace pelmor::host
