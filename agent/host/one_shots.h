// The work of pelmor-agent's internal one-shot commands that belong to the agent itself: the
// guest unit's clean power-off and the refusal of the retired update verb. Each returns the
// process's exit code.
#pragma once

#include <iosfwd>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"

namespace pelmor::host {

// How long the guest has to power off after the power button.
inline constexpr base::Duration kGuestShutdownGrace = std::chrono::seconds(60);

// Presses the power button of the guest at `qmp_sock` and waits for it to power off; logs how it
// went. 0 either way: the unit's stop then ends whatever is left.
int guestShutdown(const base::Context& ctx, const std::string& qmp_sock, const base::Logf& logf,
                  base::Duration grace = kGuestShutdownGrace);

// The update verb of an install older than the update task's: fetches nothing, names the
// reinstall on `out`, 1.
int fetchUpdate(std::ostream& out);

}  // namespace pelmor::host
