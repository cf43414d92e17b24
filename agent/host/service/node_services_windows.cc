#include "agent/host/service/node_services.h"
#include "base/windows_pending.h"

namespace pelmor::host {

// The service manager's side of the install is not built yet.
base::Result<NodeServices> OpenNodeServices(const DataFolder&) {
  return base::Fail(base::NotBuiltForWindows("the node's services"));
}

}  // namespace pelmor::host
