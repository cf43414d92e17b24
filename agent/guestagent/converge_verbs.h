// The control verbs over converge: app.converge, app.warm and app.health.state.
#pragma once

#include "agent/guestagent/core/verbs_system.h"
#include "agent/guestfirmware/server.h"

namespace pelmor::guestagent::internal {

// {live} optional; the names of the apps held back, or null when none was.
guestfirmware::Outcome AppConverge(const VerbCall& call);
// {unit, ref}: the image pulled through its unit when podman lacks it; the unit name is checked.
guestfirmware::Outcome AppWarm(const VerbCall& call);
// {app}: the app's health word.
guestfirmware::Outcome AppHealthState(const VerbCall& call);

}  // namespace pelmor::guestagent::internal
