// Unpairing: the member that stays takes the smaller mesh, in place while two members with a disk
// remain, else alone through a guest reboot that drops DRBD.
#pragma once

#include "agent/host/core/config.h"
#include "agent/host/machine/guest_system.h"
#include "agent/host/flock/pair.h"
#include "base/context.h"
#include "base/log.h"
#include "shared/api/directive.h"

namespace pelmor::host {

class StatusReader;

// The "unpair" directive. Only a primary, quorate, diskful, up-to-date member applies it.
api::DirectiveOutcome applyUnpair(const Config& cfg, const base::Context& ctx, guestMesher& guest,
                                  StatusReader& status, GuestRebooter& rebooter,
                                  const api::Directive& d, const base::Logf& logf);

}  // namespace pelmor::host
