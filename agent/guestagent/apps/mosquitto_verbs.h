// The control verb that probes the household's broker inside its container.
#pragma once

#include "agent/guestagent/core/verbs_system.h"
#include "agent/guestfirmware/server.h"

namespace pelmor::guestagent::internal {

// app.mosquitto.probe {token}: the broker's Sample, after publishing the token when one is given;
// fails when the broker is not installed on this volume.
guestfirmware::Outcome MosquittoProbe(const VerbCall& call);

}  // namespace pelmor::guestagent::internal
