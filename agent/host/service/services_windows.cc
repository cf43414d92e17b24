#include "agent/host/service/services.h"
#include "agent/platform/scm_service_control.h"
#include "agent/platform/scm_service_host.h"

namespace pelmor::host {

// The service manager keeps the services' registrations and their states itself: nothing of
// the data folder takes part on Windows.
base::Result<std::unique_ptr<platform::ServiceControl>> connectServices(const DataFolder&) {
  return std::make_unique<platform::ScmServiceControl>();
}

std::unique_ptr<platform::ServiceHost> thisServiceHost(const DataFolder&) {
  return std::make_unique<platform::ScmServiceHost>();
}

}  // namespace pelmor::host
