/*
 * Runs the host agent on its own task while the calling thread answers service requests.
 * Cancelling `run` asks the agent to end, and `host_done` tells the request loop that it has. Both
 * tasks borrow locals of Execute, so the function cancels and waits for them before it returns.
 */
#include "agent/host/service/agent_service.h"

#include <optional>

#include "agent/host/doors/dispatch.h"
#include "base/task_group.h"

namespace pelmor::host {

using platform::ServiceCommand;

uint32_t agentService::Execute(platform::ServiceSession& session) {
  platform::ServiceStatus current = agentStarting();
  session.Report(current);
  if (base::Status s = d_.host.HoldAwake(); !s) {
    d_.logf("service: cannot hold the machine awake, it may sleep while serving: {}", s.error());
  }

  auto [run, cancel] = base::WithCancelCause(base::Context::Background());
  auto [host_done, host_finished] = base::WithCancel(base::Context::Background());
  base::Status result;  // written once by the host task, read after host_done
  base::TaskGroup tasks;
  tasks.Go([&, run = run, host_finished = host_finished] {
    result = d_.run_host(run);
    host_finished();
  });

  // Stop work: ends the run with `cause` and waits for it to return.
  auto endRun = [&](base::Error cause) {
    // The cause tells the run which end this is: kErrCanceled for a stop, kErrShutdown when the
    // machine goes down.
    stopping(
        session,
        [&] {
          cancel(cause);
          host_done.Wait();
        },
        d_.checkpoint_every);
  };

  auto serve = [&]() -> uint32_t {
    bool ready_seen = false;
    for (;;) {
      // Next returns on a request, on the run's end or on readiness. Once readiness has been seen
      // the hook is left out, because `readied` stays ended and would wake every later round.
      auto [wake, fire] = base::WithCancel(host_done);
      base::CancelRegistration on_ready;
      if (!ready_seen) on_ready = d_.readied.OnCancel(fire);
      std::optional<platform::ChangeRequest> request = session.Next(wake);
      on_ready.Reset();
      fire();
      if (!request) {
        // Checked before readiness, so a run that is already over is never reported as running.
        if (host_done.Done()) {
          if (!result) {
            d_.logf("host agent: {}", result.error());
            return 1;
          }
          return 0;
        }
        if (!ready_seen && d_.readied.Done()) {
          ready_seen = true;
          current = agentReady();
          session.Report(current);
        }
        continue;
      }
      switch (request->command) {
        case ServiceCommand::kStop:
          d_.logf("service: stop -- the guest keeps running for the next agent to re-adopt");
          endRun(base::Error(base::kErrCanceled));
          return 0;
        case ServiceCommand::kPreShutdown:
          d_.logf("service: the machine is shutting down -- powering the guest off cleanly");
          endRun(base::Error(kErrShutdown));
          return 0;
        case ServiceCommand::kInterrogate:
          session.Report(current);
          break;
        case ServiceCommand::kPowerEvent:
          if (request->event_type != platform::kPowerResumeAutomatic) break;
          d_.logf("service: the machine resumed -- restarting the guest cleanly");
          // A separate task keeps the loop answering meanwhile. Its bound derives from `run`, so a
          // stop also cuts it short; 75 s leaves 15 s beyond the guest's 60 s grace.
          tasks.Go([&, run = run] {
            auto [bounded, release] = base::WithTimeout(run, kResumeBound);
            base::Status off = d_.shutdown_guest(bounded, d_.qmp_sock, kResumeGrace);
            release();
            if (!off) d_.logf("service: guest shutdown after resume: {}", off.error());
          });
          break;
        default:
          break;
      }
    }
  };
  const uint32_t code = serve();
  // Needed when the run ended by itself: a resume task may still be waiting on `run`.
  cancel(base::Error(base::kErrCanceled));
  tasks.Wait();
  return code;
}

}  // namespace pelmor::host
