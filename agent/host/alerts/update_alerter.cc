/*
 * Watches the outcome of update checks and keeps one alert open while they fail or stop arriving.
 * A loop calls observe at a fixed interval; each pass reads the latest result, works out a reason
 * if something is wrong, and sends an open alert with it or a resolve without one.
 */
#include "agent/host/alerts/update_alerter.h"

#include <fmt/format.h>

#include "agent/host/core/fire_alert.h"
#include "base/tz/layouts.h"

namespace pelmor::host {

notify::Alert updateAlerter::alertFor(std::optional<std::string> reason) const {
  if (!reason) {
    return {"updates", std::string(notify::kResolved), "", "Pelmor: updates are working again",
            fmt::format("machine {} completed an update check; it is following its release "
                        "channel again.",
                        node_)};
  }
  return {"updates", std::string(notify::kOpen), std::string(notify::kWarning),
          "Pelmor: this machine has stopped updating",
          fmt::format("machine {}'s nightly update check is failing, so it has stopped receiving "
                      "fixes. It keeps serving in the meantime, and nothing you have is at risk "
                      "right now. {}",
                      node_, *reason)};
}

void updateAlerter::observe(const base::Context& ctx) {
  const base::Time now = clock_.Now();
  const std::optional<selfupdate::Result> result = read_ ? read_() : std::nullopt;
  std::optional<std::string> reason;
  // A failed run is tested before age, so its own message is shown even when the result is also
  // stale.
  if (result && !result->ok) {
    reason = "The update run said: " + result->line;
  } else if (result && now - result->at > kUpdateStaleAfter) {
    const tz::CivilTime at = zone_.At(result->at);
    reason = fmt::format("No update check has finished since {} {}.", tz::FormatDate(at),
                         tz::FormatClockSeconds(at));
  } else if (!result) {
    // With no result yet, a recent start proves nothing either way, so neither an open nor a
    // resolve is sent.
    if (now - start_ <= kUpdateStaleAfter) return;
    reason = "No update check has finished since this node last started.";
  }
  fireAlert(ctx, n_, logf_, alertFor(reason));
}

// Blocks its caller, checking once at once and then after each sleep, until Sleep reports false.
void watchUpdates(const Config& cfg, const base::Context& ctx, notify::Notifier* n,
                  const base::Logf& logf, base::Clock& clock) {
  const selfupdate::Layout layout = selfupdate::New(cfg.update_base, cfg.update_run_dir);
  // The reader captures layout by reference, so layout must be declared first and outlive the
  // alerter.
  updateAlerter alerter(
      n, cfg.node, [&layout] { return layout.ReadResult(); }, logf, clock,
      tz::LoadLocal().value_or(tz::UTC()));
  for (;;) {
    alerter.observe(ctx);
    if (!clock.Sleep(ctx, kUpdateCheckEvery)) return;
  }
}

}  // namespace pelmor::host
