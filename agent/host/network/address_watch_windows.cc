/*
 * Asks the Windows service manager whether the tool's service is anything but stopped, opening a
 * control object per call.
 */
#include "agent/host/network/address_watch.h"
#include "agent/platform/scm_service_control.h"

namespace pelmor::host {

std::string serviceOf(const RemoteTool& tool) { return tool.service; }

bool serviceRunning(const std::string& service) {
  platform::ScmServiceControl control;
  return platform::ServiceNotStopped(control, service);
}

}  // namespace pelmor::host
