/*
 * Ends an agent process that has gone silent or is stuck starting, and leaves the restart to the
 * service manager. Warden opens the event and the service manager and keeps both alive while
 * WardenWatch, which only refers to them, makes one check per period. Each check feeds the miss
 * counter, whose count holds for one state of one process.
 */
#include "agent/host/service/warden.h"

#include <chrono>

#include "base/duration.h"

namespace pelmor::host {
namespace {

// For log text only: 5 checks of 6650 ms make 33.25 s, told as 33 seconds.
std::string checksFor(int n, base::Duration every) {
  return base::FormatDuration(std::chrono::round<std::chrono::seconds>(n * every));
}

// The agent's status; all zero when the service manager cannot tell.
platform::ServiceStatus agentStatus(platform::ServiceControl& services, std::string_view agent) {
  auto service = services.Open(agent, platform::ServiceAccess::kQuery);
  if (!service) return {};
  base::Result<platform::ServiceStatus> status = (*service)->Query();
  return status ? *status : platform::ServiceStatus{};
}

}  // namespace

WardenWatch::WardenWatch(BeatEvent& event, platform::ServiceControl& services, base::Logf logf,
                         base::Clock& clock, base::Duration every, std::string_view agent)
    : event_(event),
      services_(services),
      logf_(std::move(logf)),
      clock_(clock),
      every_(every),
      agent_(agent),
      misses_(every) {}

void WardenWatch::check() {
  // A failed wait counts as no beat.
  base::Result<bool> waited = event_.TryWait();
  bool seen = waited && *waited;
  using platform::ServiceStatus;
  const ServiceStatus st = agentStatus(services_, agent_);
  // The process id catches a restart between two checks that both read running, so the new process
  // gets its full allowance.
  if (st.state != prev_.state || st.process_id != prev_.process_id) {
    misses_.reset();
    prev_ = st;
  }
  int limit = 0;
  std::string_view reason;
  // An unreadable status lands here too, as its process id is zero: without a known process
  // nothing is ended.
  if (st.process_id == 0 ||
      (st.state != ServiceStatus::kRunning && st.state != ServiceStatus::kStartPending)) {
    seen = true;
  } else if (st.state == ServiceStatus::kRunning) {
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
      reason, agent_, n, checksFor(n, every_), st.process_id);
  if (base::Status s = services_.EndProcess(st.process_id); !s) {
    logf_("warden: ending process {}: {}", st.process_id, s.error());
  }
  // Also after a failed ending, so the next try comes only after a full count.
  misses_.reset();
}

base::Status Warden(
    const base::Context& ctx,
    const std::function<base::Result<std::unique_ptr<BeatEvent>>()>& open_event,
    const std::function<base::Result<std::unique_ptr<platform::ServiceControl>>()>& connect,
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
  // A cancelled context is the ordinary end, not an error.
  return {};
}

}  // namespace pelmor::host
