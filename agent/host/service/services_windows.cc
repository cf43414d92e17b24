#include "agent/host/service/services.h"
#include "base/windows_pending.h"

namespace pelmor::host {
namespace {

// The service control dispatcher is not built yet: no process takes itself for a service (the
// agent runs in its console, the warden refuses), and a dispatch or keep-awake request fails.
class pendingServiceHost final : public platform::ServiceHost {
 public:
  bool IsService(std::string_view) override { return false; }
  base::Status Dispatch(std::string_view name, platform::ServiceHandler&) override {
    return base::Fail(base::NotBuiltForWindows(fmt::format("run as the service {}", name)));
  }
  base::Status HoldAwake() override {
    return base::Fail(base::NotBuiltForWindows("keep the machine awake"));
  }
};

}  // namespace

base::Result<std::unique_ptr<platform::ServiceControl>> connectServices(const DataFolder&) {
  return base::Fail(base::NotBuiltForWindows("the node's services"));
}

std::unique_ptr<platform::ServiceHost> thisServiceHost(const DataFolder&) {
  return std::make_unique<pendingServiceHost>();
}

}  // namespace pelmor::host
