/*
 * Builds the status records both services report and keeps the service manager informed while a
 * stop takes its time. `stopping` runs the work in a task and uses the calling thread to answer
 * requests and raise the checkpoint until the work cancels `done`. The checkpoint variable belongs
 * to that calling thread alone.
 */
#include "agent/host/service/service_status.h"

#include "base/context.h"
#include "base/task_group.h"

namespace pelmor::host {

using platform::ServiceStatus;

ServiceStatus agentStarting() {
  return {.state = ServiceStatus::kStartPending, .wait_hint = 60'000};
}

ServiceStatus agentReady() {
  return {.state = ServiceStatus::kRunning,
          .controls_accepted =
              platform::kAcceptStop | platform::kAcceptPowerEvent | platform::kAcceptPreShutdown};
}

// With a checkpoint every 5 seconds, the 20-second hint leaves room for several late reports.
ServiceStatus agentStopping(uint32_t check_point) {
  return {.state = ServiceStatus::kStopPending, .check_point = check_point, .wait_hint = 20'000};
}

ServiceStatus wardenStarted() {
  return {.state = ServiceStatus::kRunning,
          .controls_accepted = platform::kAcceptStop | platform::kAcceptShutdown};
}

ServiceStatus wardenStopping() { return {.state = ServiceStatus::kStopPending}; }

void stopping(platform::ServiceSession& session, const std::function<void()>& work,
              base::Duration every) {
  auto [done, finished] = base::WithCancel(base::Context::Background());
  base::TaskGroup task;
  task.Go([&work, finished = finished] {
    work();
    finished();
  });
  uint32_t check_point = 1;
  session.Report(agentStopping(check_point));
  base::SteadyTime next = std::chrono::steady_clock::now() + every;
  while (!done.Done()) {
    // The wait ends at a request, at the next checkpoint's time or when the work is done. A
    // request leaves `next` alone: with 5 seconds, an interrogate at 7 is answered with checkpoint
    // 2, and checkpoint 3 still follows at 10.
    auto [until, release] = base::WithDeadline(done, next);
    std::optional<platform::ChangeRequest> request = session.Next(until);
    release();
    if (request) {
      if (request->command == platform::ServiceCommand::kInterrogate) {
        session.Report(agentStopping(check_point));
      }
      continue;
    }
    // The end of the work also wakes the wait without a request; no further checkpoint may follow
    // it.
    if (done.Done()) break;
    ++check_point;
    next += every;
    session.Report(agentStopping(check_point));
  }
}

}  // namespace pelmor::host
