/*
 * Ties the directive kinds of the apps to the functions that carry them out, each lambda unpacking
 * the call into the arguments its function takes. Kinds wrapped in `withInstaller` are refused
 * before their function runs if the held client lacks the app operations. Install and prewarm get
 * the shared client pointer instead and look for the operations themselves.
 */
#include "agent/host/apps/app_kinds.h"

#include <string>

#include "agent/host/apps/app_install.h"
#include "agent/host/apps/app_ops.h"
#include "agent/host/apps/app_restore.h"
#include "agent/host/apps/app_snapshots.h"
#include "agent/host/apps/app_uninstall.h"

namespace pelmor::host {
namespace {

// A handler of a kind that needs the app operations of the held client.
template <typename Apply>
DirectiveHandler withInstaller(Apply apply) {
  return [apply](const DirectiveCall& c) {
    // `g` points into the client held by `c.r` and owns nothing, so it must not be kept beyond the
    // call.
    appInstaller* g = opsOf<appInstaller>(c.r);
    if (g == nullptr) return api::Failed(c.d.id, "guest client cannot install an app");
    return apply(c, *g);
  };
}

}  // namespace

void registerAppKinds(Dispatcher& dsp) {
  dsp.Register("app-install", [](const DirectiveCall& c) {
    return applyAppInstall(c.cfg, c.ctx, c.r, c.n, c.logf, c.d);
  });
  dsp.Register("app-prewarm", [](const DirectiveCall& c) {
    return applyAppPrewarm(c.cfg, c.ctx, c.r, c.logf, c.d);
  });
  dsp.Register("app-restore", withInstaller([](const DirectiveCall& c, appInstaller& g) {
                 return applyAppRestore(c.cfg, c.ctx, g, c.logf, c.d);
               }));
  dsp.Register("app-uninstall", withInstaller([](const DirectiveCall& c, appInstaller& g) {
                 return applyAppUninstall(c.cfg, c.ctx, g, c.n, c.logf, c.d);
               }));
  dsp.Register("app-cache-empty", withInstaller([](const DirectiveCall& c, appInstaller& g) {
                 return applyAppCacheEmpty(c.cfg, c.ctx, g, c.logf, c.d);
               }));
  // The operation set is only a condition here; the function itself takes the plain client.
  dsp.Register("app-members", withInstaller([](const DirectiveCall& c, appInstaller&) {
                 return applyAppMembers(c.ctx, c.r.get(), c.d);
               }));
  dsp.Register("app-usage", [](const DirectiveCall& c) {
    // Measuring needs just this smaller set, so a client without the installer's verbs could still
    // serve it.
    auto* g = opsOf<usageReader>(c.r);
    if (g == nullptr) return api::Failed(c.d.id, "guest client cannot measure an app");
    return applyAppUsage(c.ctx, g, c.d);
  });
}

}  // namespace pelmor::host
