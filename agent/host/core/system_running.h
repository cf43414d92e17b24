// Waiting for a booted guest system to settle: systemd's overall state past "starting", and no
// failed unit other than the promoter's own (which fails by design on a node that must not
// promote).
#pragma once

#include "agent/guestagent/client/records_system.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace pelmor::host {

// One call's bound, detached from the caller's cancellation.
inline constexpr base::Duration kSystemStateCallBound = std::chrono::seconds(10);

// What the wait asks of the guest (verb "os.state"); the guest client serves.
class SystemStater {
 public:
  virtual ~SystemStater() = default;
  virtual base::Result<guestagent::SystemState> SystemState(const base::Context& ctx) = 0;
};

// Polls every `period` while the state is unknown, "starting" or "initializing"; a settled state
// decides at once: "running", or "degraded" with only promoter units failed, succeed.
base::Status systemRunning(const base::Context& ctx, SystemStater& guest, base::Duration period);

}  // namespace pelmor::host
