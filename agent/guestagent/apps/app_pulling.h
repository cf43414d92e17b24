// app.pulling: the dashboard's record of an app's image download, written while the host pulls
// and removed when it is done.
#pragma once

#include "agent/guestagent/core/verbs_system.h"
#include "agent/guestfirmware/server.h"
#include "base/clock.h"

namespace pelmor::guestagent::internal {

// {"app", "size", "installedSize", "done"}: writes the app's Pull record, stamped with `clock`'s
// present in UTC, or removes it with done. The record replaces the old one whole, so the
// dashboard never reads one half written.
guestfirmware::Outcome AppPulling(const VerbCall& call, base::Clock& clock);
guestfirmware::Outcome AppPulling(const VerbCall& call);

}  // namespace pelmor::guestagent::internal
