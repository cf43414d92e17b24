/*
 * Runs the watch as a task beside the loop that answers the service manager. Two contexts link
 * them: cancelling ctx tells the watch to end, and the task cancels done once the watch has
 * returned, which ends the wait in Next.
 */
#include "agent/host/service/warden_service.h"

#include "agent/host/service/service_status.h"
#include "base/task_group.h"

namespace pelmor::host {

using platform::ServiceCommand;

uint32_t wardenService::Execute(platform::ServiceSession& session) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto [done, finished] = base::WithCancel(base::Context::Background());
  base::Status result;
  base::TaskGroup task;
  task.Go([&, ctx = ctx, finished = finished] {
    // Stored before finished(), so whoever has seen done end reads a settled result.
    result = watch_(ctx);
    finished();
  });
  const platform::ServiceStatus current = wardenStarted();
  session.Report(current);
  for (;;) {
    std::optional<platform::ChangeRequest> request = session.Next(done);
    if (!request) {
      // The watch returns by itself only when it cannot watch.
      if (!result) logf_("warden: {}", result.error());
      return 1;
    }
    switch (request->command) {
      case ServiceCommand::kStop:
      case ServiceCommand::kShutdown:
        session.Report(wardenStopping());
        cancel();
        // The task still uses watch_ and result by reference, so the watch must have returned
        // before Execute does.
        done.Wait();
        return 0;
      case ServiceCommand::kInterrogate:
        session.Report(current);
        break;
      default:
        break;
    }
  }
}

}  // namespace pelmor::host
