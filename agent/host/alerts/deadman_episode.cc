/*
 * Asks the guest for a finished outage of the host agent and turns it into a "host-unreachable"
 * event. collectsDeadmanEpisode picks the passes on which to ask, collectDeadmanEpisode does the
 * asking, and hostUnreachableAlert words the result. No state is kept here, so a repeated reply
 * would be raised again.
 */
#include "agent/host/alerts/deadman_episode.h"

#include <fmt/format.h>

#include "agent/host/core/fire_alert.h"
#include "base/duration.h"
#include "base/tz/layouts.h"

namespace pelmor::host {
namespace {

// Keeps a guest that does not reply from holding up the caller for longer.
constexpr base::Duration kEpisodeAskBound = std::chrono::seconds(5);

// Go's Duration.Round(time.Minute): halves away from zero.
base::Duration roundToMinute(base::Duration d) {
  const base::Duration minute = std::chrono::minutes(1);
  // Integer division drops toward zero, so `rest` has the sign of `d`. 65m31s leaves 31 s, twice
  // that is over a minute, and the result is 66m; -90s becomes -2m.
  const auto whole = d / minute;
  const base::Duration rest = d - whole * minute;
  base::Duration out = whole * minute;
  if (rest + rest >= minute) out += minute;
  if (rest + rest <= -minute) out -= minute;
  return out;
}

}  // namespace

bool collectsDeadmanEpisode(int64_t pass) { return pass == 0 || pass == 6 || pass == 12; }

notify::Alert hostUnreachableAlert(std::string_view node, base::Time since, base::Time until,
                                   int64_t reboots, const tz::Location& zone) {
  // Zero reboots, like a negative count, takes the last branch.
  std::string guest;
  if (reboots == 1) {
    guest = "restarted itself once to recover";
  } else if (reboots > 1) {
    guest = fmt::format("restarted itself {} times to recover", reboots);
  } else {
    guest = "kept serving on its own and waited";
  }
  return notify::Alert{
      .key = "host-unreachable",
      .kind = std::string(notify::kEvent),
      .severity = std::string(notify::kWarning),
      .title = "Pelmor: the host agent was unreachable",
      .body = fmt::format(
          "machine {}'s host agent was unreachable from {} to {} ({}). The VM {}. It is back "
          "now; if this was not a planned restart of the machine, check why the agent stopped.",
          node, tz::FormatWeekdayDayMonthClock(zone.At(since)), tz::FormatClock(zone.At(until)),
          base::FormatDuration(roundToMinute(until - since)), guest)};
}

void collectDeadmanEpisode(const Config& cfg, const base::Context& ctx, guestagent::Client& client,
                           notify::Notifier* n, const base::Logf& logf, const tz::Location& zone) {
  // A guest without this request is passed over silently; a failed ask is logged and raises
  // nothing.
  if (!client.SupportsDeadmanEpisode()) return;
  auto [ask, cancel] = base::WithTimeout(ctx, kEpisodeAskBound);
  base::Result<guestagent::DeadmanEpisodeReply> got = client.DeadmanEpisode(ask);
  // Releases the timer at once, whatever the outcome.
  cancel();
  if (!got) {
    logf("deadman: could not collect the guest's episode: {}", got.error());
    return;
  }
  if (!got->found) return;
  fireAlert(ctx, n, logf,
            hostUnreachableAlert(cfg.node, got->episode.since.time, got->episode.until.time,
                                 got->episode.reboots, zone));
}

}  // namespace pelmor::host
