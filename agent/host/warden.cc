/*
 * Polls the agent service at a fixed interval and ends its process once too many checks pass
 * without a beat or with the start still pending. Warden opens the beat event and the service
 * connection, then calls check after each sleep until a sleep returns false, which ends it with
 * success. Each check turns one poll of the event and one status query into seen or missed and
 * feeds that to a miss counter. The counter and the last status carry over between checks.
 */
#include "agent/host/warden.h"

#include <chrono>

#include "base/duration.h"

namespace pelmor::host {
namespace {

std::string checksFor(int n, base::Duration every) {
  return base::FormatDuration(std::chrono::round<std::chrono::seconds>(n * every));
}

}  // namespace

WardenWatch::WardenWatch(BeatEvent& event, ServiceWatch& services, base::Logf logf,
                         base::Clock& clock, base::Duration every)
    : event_(event),
      services_(services),
      logf_(std::move(logf)),
      clock_(clock),
      every_(every),
      misses_(every) {}

void WardenWatch::check() {
  base::Result<bool> waited = event_.TryWait();
  // A failed poll counts as a missing beat.
  bool seen = waited && *waited;
  base::Result<ServiceStatus> asked = services_.agentStatus();
  const ServiceStatus st = asked ? *asked : ServiceStatus{};
  // Misses belong to one status: when it changes, the new one gets its full allowance.
  if (st != prev_) {
    misses_.reset();
    prev_ = st;
  }
  int limit = 0;
  std::string_view reason;
  if (st.pid == 0 || (st.state != kServiceRunning && st.state != kServiceStartPending)) {
    // There is no process to end, or it is neither running nor starting; limit stays 0, so this
    // check returns below without acting.
    seen = true;
  } else if (st.state == kServiceRunning) {
    limit = kWardenAfter;
    reason = "no beat";
  } else {
    // A start that never ends counts against the agent whatever it beats.
    limit = kStartAfter;
    reason = "still starting";
    seen = false;
  }
  const int n = misses_.tick(clock_.SteadyNow(), seen);
  if (limit == 0 || n < limit) return;
  logf_(
      "warden: {} from {} for {} checks ({}) -- ending process {} for the service manager to "
      "restart",
      reason, kAgentService, n, checksFor(n, every_), st.pid);
  if (base::Status s = services_.endProcess(st.pid); !s) {
    logf_("warden: ending process {}: {}", st.pid, s.error());
  }
  // Restart the count even if ending the process failed, so the next attempt comes only after
  // another full limit.
  misses_.reset();
}

base::Status Warden(const base::Context& ctx,
                    const std::function<base::Result<std::unique_ptr<BeatEvent>>()>& open_event,
                    const std::function<base::Result<std::unique_ptr<ServiceWatch>>()>& connect,
                    const base::Logf& logf, base::Clock& clock, base::Duration every) {
  auto event = open_event();
  if (!event) return base::Fail(base::Wrapf(event.error(), "the beat event"));
  auto services = connect();
  if (!services) return base::Fail(base::Wrapf(services.error(), "the service manager"));
  logf(
      "warden: watching {}, ending it after {} checks with no beat ({}) or a start of {} checks "
      "({})",
      kAgentService, kWardenAfter, checksFor(kWardenAfter, every), kStartAfter,
      checksFor(kStartAfter, every));
  WardenWatch watch(**event, **services, logf, clock, every);
  while (clock.Sleep(ctx, every)) watch.check();
  return {};
}

}  // namespace pelmor::host
