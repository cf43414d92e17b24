// The control verbs that ask Home Assistant itself: its config entries and the reconsider nudge.
#pragma once

#include "agent/guestagent/core/verbs_system.h"
#include "agent/guestfirmware/server.h"

namespace pelmor::guestagent::internal {

// app.home-assistant.readiness {port}: Home Assistant's config entries, in its order.
guestfirmware::Outcome HassReadiness(const VerbCall& call);
// app.home-assistant.nudge: true once Home Assistant was asked to reconsider; false, with no
// error, when Home Assistant is not installed.
guestfirmware::Outcome HassNudge(const VerbCall& call);

}  // namespace pelmor::guestagent::internal
