/*
 * Carries out an arm or disarm directive through one time-limited call on the machine's QMP socket
 * and reports the result under the directive's id. Any kind other than "debug-disarm" arms the
 * console, so only the two debug kinds may be routed here.
 */
#include "agent/host/machine/debug_console.h"

#include "agent/platform/qmp.h"

namespace pelmor::host {

api::DirectiveOutcome applyDebugConsole(const Config& cfg, const base::Context& ctx,
                                        const api::Directive& d, const base::Logf& logf) {
  if (cfg.qmp_sock.empty()) return api::Failed(d.id, "no QMP monitor on this machine");
  const std::string console = platform::DebugConsolePath(cfg.qmp_sock);
  // cancel() runs straight after the platform call, before the result is examined, so that both
  // the failure and the success return have released the timer.
  auto [bounded, cancel] = base::WithTimeout(ctx, kDebugConsoleTimeout);
  if (d.kind == "debug-disarm") {
    base::Status s = platform::DebugDisarm(bounded, cfg.qmp_sock);
    cancel();
    if (!s) {
      logf("debug console DISARM FAILED on {}: {}", console, s.error());
      return api::Failed(d.id, s.error().message());
    }
    logf("debug console disarmed on {}", console);
    return api::Done(d.id, console);
  }
  base::Status s = platform::DebugArm(bounded, cfg.qmp_sock, console);
  cancel();
  if (!s) {
    logf("debug console arm failed on {}: {}", console, s.error());
    return api::Failed(d.id, s.error().message());
  }
  logf("debug console ARMED on {} (via the local admin socket)", console);
  return api::Done(d.id, console);
}

}  // namespace pelmor::host
