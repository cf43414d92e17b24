/*
 * Starts the agent and then the warden, and opens the node's services on first use. Open and
 * EndProcess both go through get, which opens under the mutex and keeps the result for later
 * calls.
 */
#include "agent/host/service/node_services.h"

#include "agent/host/service/services.h"
#include "agent/host/service/warden.h"

namespace pelmor::host {

base::Status StartAgent(const base::Context& ctx, NodeServices& services, const base::Logf& logf) {
  base::Status started = platform::StartService(ctx, *services.control, kAgentService);
  // Runs even when the agent failed to start; the flag tells StartWarden which case it is.
  if (base::Status warden =
          StartWarden(ctx, started.has_value(), *services.control, services.programs, logf);
      !warden) {
    logf("the warden: {}", warden.error());
  }
  return started;
}

base::Result<NodeServices*> NodeServicesOnDemand::get() {
  std::lock_guard lock(mu_);
  if (!node_) {
    base::Result<NodeServices> opened = OpenNodeServices(folder_);
    if (!opened) return base::Fail(opened.error());
    node_.emplace(std::move(*opened));
  }
  // Stays valid as long as this object: once set, node_ is not replaced, so callers may use it
  // after the lock is gone.
  return &*node_;
}

base::Result<std::unique_ptr<platform::Service>> NodeServicesOnDemand::Open(
    std::string_view name, platform::ServiceAccess access) {
  base::Result<NodeServices*> node = get();
  if (!node) return base::Fail(node.error());
  return (*node)->control->Open(name, access);
}

base::Status NodeServicesOnDemand::EndProcess(uint32_t pid) {
  base::Result<NodeServices*> node = get();
  if (!node) return base::Fail(node.error());
  return (*node)->control->EndProcess(pid);
}

}  // namespace pelmor::host
