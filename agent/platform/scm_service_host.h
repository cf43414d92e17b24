// The process of a Windows service: StartServiceCtrlDispatcherW hands the service manager's
// controls to a handler of ours, which turns them into change requests (stop, shutdown,
// pre-shutdown, interrogate, power events), and the status records go back through
// SetServiceStatus. While a service reports start-pending the host raises the checkpoint every
// `start_checkpoint_every`, so that the service manager sees a start that goes on; the final
// stopped record carries the handler's exit code. One dispatch per process.
#pragma once

#include <string_view>

#include "agent/platform/service_host.h"
#include "base/time.h"

namespace pelmor::platform {

inline constexpr base::Duration kStartCheckpointEvery = std::chrono::seconds(5);

// The reason the keep-awake request gives.
inline constexpr std::string_view kKeepAwakeReason =
    "Pelmor is serving your home's apps from this PC";

class ScmServiceHost final : public ServiceHost {
 public:
  explicit ScmServiceHost(base::Duration start_checkpoint_every = kStartCheckpointEvery)
      : start_checkpoint_every_(start_checkpoint_every) {}

  // Whether the service manager names this process as the running process of `name`.
  bool IsService(std::string_view name) override;
  // Fails with kErrNoServiceController when the service manager did not start this process.
  base::Status Dispatch(std::string_view name, ServiceHandler& handler) override;
  // A system-required power request with kKeepAwakeReason, held until the process ends
  // ("PowerCreateRequest: %w", "PowerSetRequest: %w").
  base::Status HoldAwake() override;

 private:
  base::Duration start_checkpoint_every_;
};

}  // namespace pelmor::platform
