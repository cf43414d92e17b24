/*
 * Keeps this host's route to the guest's service address in step with the guest's answers, and
 * repairs routes that have vanished. A reconcile compares the wanted address with `installed_`,
 * withdraws the old route and then sets the new one. `installed_` changes only after the kernel
 * call succeeded, so a failed step is tried again on the next pass. The repair shares that field:
 * clearing it is how it gets the next reconcile to install a route again.
 */
#include "agent/host/network/viproute.h"

#include "agent/host/machine/guest_spec.h"

namespace pelmor::host {

namespace {
// Spans one reconcile's withdrawal and installation together, as both run under the same `step`.
// The node route's repair gets a limit of its own.
constexpr base::Duration kGuestCall = std::chrono::seconds(5);
}  // namespace

linkKernel platformLink(const platform::Routes& routes) {
  return linkKernel{
      .node_present = [&routes](
                          const base::Context& ctx,
                          const platform::NodeRoute& r) { return routes.NodeRoutePresent(ctx, r); },
      .vip_present =
          [&routes](const base::Context& ctx, const std::string& addr, const std::string& dev,
                    const std::string& via) { return routes.VIPRoutePresent(ctx, addr, dev, via); },
      .set_node = [&routes](const base::Context& ctx,
                            const platform::NodeRoute& r) { return routes.SetNodeRoute(ctx, r); },
      .set_vip = [&routes](const base::Context& ctx,
                           const platform::VIPRoute& r) { return routes.SetVIPRoute(ctx, r); },
      .clear_vip = [&routes](
                       const base::Context& ctx, const std::string& addr,
                       const std::string& dev) { return routes.ClearVIPRoute(ctx, addr, dev); },
  };
}

vipRouter::vipRouter(const Config& config, linkKernel kernel)
    : dev_(config.witness_tap),
      vip_dev_(config.vip_dev),
      via_(internal::bareIP(config.system_cidr)),
      src_(internal::bareIP(config.system_host_cidr)),
      kernel_(std::move(kernel)) {}

std::string wantVIPRoute(const VipAnswer& answer) {
  if (answer.err) return {};
  return internal::bareIP(answer.cidr);
}

void vipRouter::reconcile(const base::Context& ctx, const VipAnswer& answer,
                          const base::Logf& logf) {
  if (dev_.empty() || vip_dev_.empty() || ctx.Done()) return;
  const std::string want = wantVIPRoute(answer);
  // Also true when both are empty, so a guest that keeps failing to answer is logged once, on the
  // pass that withdraws its route, and not on each one after.
  if (want == installed_) return;
  auto [step, done] = base::WithTimeout(ctx, kGuestCall);
  if (!installed_.empty()) {
    if (base::Status cleared = kernel_.clear_vip(step, installed_, dev_); !cleared) {
      logf("vip route: withdrawing {} failed: {} -- retrying next cycle", installed_,
           cleared.error());
      // `installed_` keeps the old address here, so the next pass starts with the withdrawal again
      // and no second route is set beside it.
      done();
      return;
    }
    logf("vip route: withdrew {} from {}", installed_, dev_);
    installed_.clear();
  }
  if (!want.empty()) {
    base::Status set = kernel_.set_vip(step, {.addr = want, .via = via_, .dev = dev_, .src = src_});
    done();
    if (!set) {
      logf("vip route: {} -- this host cannot reach {} (the rest of the LAN can)", set.error(),
           want);
      return;
    }
    installed_ = want;
    logf("vip route: {} reachable from this host over {}", want, dev_);
    return;
  }
  done();
  if (answer.err) {
    logf("vip route: the guest did not answer where its VIP is ({}) -- no route from this host",
         *answer.err);
  }
}

void restorePrivateLink(const Config& config, const base::Context& ctx, vipRouter& router,
                        const base::Logf& logf) {
  const linkKernel& k = router.kernel();
  if (auto [route, complete] = internal::nodeRoute(config);
      complete && !k.node_present(ctx, route)) {
    auto [step, done] = base::WithTimeout(ctx, kGuestCall);
    base::Status set = k.set_node(step, route);
    done();
    if (!set) {
      logf("node route: {} is gone from {} and could not be put back: {} -- retrying next check",
           route.guest_ip, route.dev, set.error());
    } else {
      logf("node route: {} was gone from {}; restored", route.guest_ip, route.dev);
    }
  }
  if (!router.installed().empty() &&
      !k.vip_present(ctx, router.installed(), router.dev(), router.via())) {
    logf("vip route: {} is gone from {}; the next reconcile puts it back", router.installed(),
         router.dev());
    router.forget();
  }
}

}  // namespace pelmor::host
