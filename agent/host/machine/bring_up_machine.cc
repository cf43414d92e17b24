/*
 * Passes the checks, adoption and launch of a guest on to the platform's unit functions. Launch
 * asks tapRefusal first and returns its error, if there is one, before platform::Launch is called.
 */
#include "agent/host/machine/bring_up_machine.h"

#include "agent/host/machine/tap_refusal.h"
#include "agent/platform/qemu_launch.h"

namespace pelmor::host {

bool UnitGuestMachine::Running(const base::Context& ctx, const platform::QEMUSpec& spec) {
  return platform::Running(ctx, units_, spec);
}

platform::Guest UnitGuestMachine::Adopt(const platform::QEMUSpec& spec) {
  return platform::Adopt(units_, spec);
}

base::Result<platform::Guest> UnitGuestMachine::Launch(const base::Context& ctx,
                                                       const platform::QEMUSpec& spec) {
  if (std::optional<base::Error> refused = tapRefusal(spec)) return base::Fail(*refused);
  return platform::Launch(ctx, units_, spec);
}

}  // namespace pelmor::host
