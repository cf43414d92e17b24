/*
 * Decides from the cluster state of one resource and a health URL whether this node's guest is
 * ready, and can wait until it is. OSReady and OSReadyServing read the quorum first and probe the
 * URL just where the node serves; without a configured resource the probe alone decides. The probe
 * asks the guest through the Control and turns to the host's HTTP client when the guest gives no
 * answer. await repeats either question, sleeping on the injected clock between polls. The
 * maintenance calls pass the configured snippet to the Control and do nothing without one.
 */
#include "agent/guest/manager.h"

#include <utility>

#include "agent/guest/health_url.h"
#include "agent/guest/host_probe.h"

namespace pelmor::guest {
namespace {

// Diskful and quorate but not yet up to date: the copy is still catching up.
bool catchingUp(const guestagent::QuorumState& q) { return q.diskful && q.quorate && !q.uptodate; }

bool serving(const guestagent::QuorumState& q) { return q.primary && q.quorate; }

Config withDefaults(Config cfg) {
  // Zero and negative durations both count as unset, so a caller cannot switch a limit off with 0.
  auto fill = [](base::Duration& d, base::Duration fallback) {
    if (d <= base::Duration::zero()) d = fallback;
  };
  if (!cfg.http_client) cfg.http_client = NewProbeClient();
  fill(cfg.http_timeout, kDefaultHTTPTimeout);
  fill(cfg.gate_interval, kDefaultGateInterval);
  fill(cfg.health_poll_timeout, kDefaultHealthPollTimeout);
  fill(cfg.detached_call_bound, kDetachedCallBound);
  return cfg;
}

}  // namespace

Manager::Manager(std::shared_ptr<Control> ctl, Config cfg, base::Clock& clock)
    : ctl_(std::move(ctl)), cfg_(withDefaults(std::move(cfg))), clock_(&clock) {}

Manager NewManager(std::shared_ptr<Control> ctl, Config cfg, base::Clock& clock) {
  return Manager(std::move(ctl), std::move(cfg), clock);
}

base::Result<std::string> Manager::SystemPath(const base::Context& ctx) {
  return ctl_->SystemPath(ctx);
}

base::Status Manager::WriteCert(const base::Context& ctx, std::string_view cert,
                                std::string_view key) {
  return ctl_->WriteCert(ctx, cert, key);
}

base::Result<bool> Manager::OSReady(const base::Context& ctx) {
  if (cfg_.resource.empty()) return probeReady(ctx);
  base::Result<guestagent::Cluster> cluster = ctl_->Cluster(ctx, cfg_.resource);
  if (!cluster) return base::Fail(cluster.error());
  const guestagent::QuorumState q = cluster->Quorum();
  // Must come before the serving test: a secondary with quorum and an outdated disk serves
  // nothing, and would otherwise read as ready below.
  if (catchingUp(q)) return false;
  if (!serving(q)) return true;  // this node serves nothing, so there is nothing to probe
  return probeReady(ctx);
}

base::Result<bool> Manager::OSReadyServing(const base::Context& ctx) {
  if (cfg_.resource.empty()) return probeReady(ctx);
  base::Result<guestagent::Cluster> cluster = ctl_->Cluster(ctx, cfg_.resource);
  if (!cluster) return base::Fail(cluster.error());
  const guestagent::QuorumState q = cluster->Quorum();
  // A primary without quorum is where the two questions part: OSReady says true for it, this says
  // false.
  if (!serving(q)) return false;
  if (catchingUp(q)) return false;
  return probeReady(ctx);
}

bool Manager::probeReady(const base::Context& ctx) {
  const std::string url =
      ResolveHealthURL(ctx, *ctl_, cfg_.diskless, cfg_.vip_dev, cfg_.health_url);
  if (url.empty()) return false;
  // The condition tests whether an answer came, not what it was: a guest's false is final, and the
  // host is asked after an error alone.
  if (base::Result<bool> answer = ctl_->AppHealth(ctx, url)) return *answer;
  return hostProbeReady(ctx, url);
}

bool Manager::hostProbeReady(const base::Context& ctx, std::string_view url) {
  auto [limited, cancel] = base::WithTimeout(ctx, cfg_.http_timeout);
  const bool ready = HostProbeReady(limited, *cfg_.http_client, url);
  cancel();
  return ready;
}

base::Status Manager::await(const base::Context& ctx,
                            const std::function<base::Result<bool>(const base::Context&)>& test) {
  for (;;) {
    // The poll runs under its own limit only, so that a caller's end never cuts one short and
    // the first poll runs even when the caller has already ended.
    auto [poll, release] = base::WithTimeout(base::WithoutCancel(ctx), cfg_.health_poll_timeout);
    base::Result<bool> ready = test(poll);
    release();
    // A failed poll counts as not ready and its error is dropped, so a passing control-channel
    // fault does not end the wait.
    if (ready && *ready) return {};
    if (!clock_->Sleep(ctx, cfg_.gate_interval)) {
      base::Status err = ctx.Err();
      // A Status is true when it holds no error, so cancellation stands in as the cause if the
      // sleep stopped while the context reports none.
      base::Error cause = err ? base::Error(base::kErrCanceled) : err.error();
      return base::Fail(base::Wrapf(cause, "health-gate: not ready before deadline"));
    }
  }
}

base::Status Manager::AwaitOSReady(const base::Context& ctx) {
  return await(ctx, [this](const base::Context& poll) { return OSReady(poll); });
}

base::Status Manager::AwaitOSReadyServing(const base::Context& ctx) {
  return await(ctx, [this](const base::Context& poll) { return OSReadyServing(poll); });
}

base::Status Manager::EnterMaintenance(const base::Context& ctx) {
  if (cfg_.reactor_snippet.empty()) return {};
  return ctl_->ReactorPause(ctx, cfg_.reactor_snippet);
}

base::Status Manager::ExitMaintenance(const base::Context& ctx) {
  if (cfg_.reactor_snippet.empty()) return {};
  auto [detached, cancel] = base::WithTimeout(base::WithoutCancel(ctx), cfg_.detached_call_bound);
  base::Status resumed = ctl_->ReactorResume(detached, cfg_.reactor_snippet);
  cancel();
  return resumed;
}

}  // namespace pelmor::guest
