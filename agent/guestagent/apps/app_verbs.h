// The verbs that drive and probe one app's units: start, stop, active, health, and the accepted
// manifest that says whether the app is installed.
#pragma once

#include "agent/guestagent/core/verbs_system.h"
#include "agent/guestfirmware/server.h"

namespace pelmor::guestagent::internal {

// Every unit name is checked before it reaches systemctl, so that none reads as an option.
guestfirmware::Outcome AppStart(const VerbCall& call);
guestfirmware::Outcome AppStop(const VerbCall& call);
// True exactly when systemd calls the unit "active"; a failed or unknown unit is false.
guestfirmware::Outcome AppActive(const VerbCall& call);
// True when the URL answers status 200 within 3 s; never fails.
guestfirmware::Outcome AppHealth(const VerbCall& call);
// The accepted manifest's text; the empty text only when there is no manifest, so that an
// unreadable one never passes for an app that is not installed.
guestfirmware::Outcome AppInstalled(const VerbCall& call);

}  // namespace pelmor::guestagent::internal
