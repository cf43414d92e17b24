// The verbs that lay out an app's data on the volume: unit files, areas and the accepted
// manifest, the cache's emptying, and the staging of an install with its listings.
#pragma once

#include "agent/guestagent/core/verbs_system.h"
#include "agent/guestfirmware/server.h"

namespace pelmor::guestagent::internal {

guestfirmware::Outcome AppRender(const VerbCall& call);
guestfirmware::Outcome AppProvision(const VerbCall& call);
guestfirmware::Outcome CacheEmpty(const VerbCall& call);
guestfirmware::Outcome AppStage(const VerbCall& call);
guestfirmware::Outcome AppCommit(const VerbCall& call);
guestfirmware::Outcome AppDiscard(const VerbCall& call);
// The staged installs; an empty list when none.
guestfirmware::Outcome AppPending(const VerbCall& call);
// The installed apps' names; never fails.
guestfirmware::Outcome AppList(const VerbCall& call);

}  // namespace pelmor::guestagent::internal
