// The verbs with which the host uses the snapshot ring and an app's room: taking members (plain
// and quiesced), listing them, putting one back, uninstalling with a kept copy, reinstating it,
// and the app's usage.
#pragma once

#include "agent/guestagent/core/verbs_system.h"
#include "agent/guestfirmware/server.h"

namespace pelmor::guestagent::internal {

guestfirmware::Outcome DataMember(const VerbCall& call);
guestfirmware::Outcome DataMemberQuiesced(const VerbCall& call);
guestfirmware::Outcome DataMembers(const VerbCall& call);
guestfirmware::Outcome StorageUsage(const VerbCall& call);
// data.restore and data.replace: one operation under two names.
guestfirmware::Outcome DataRestore(const VerbCall& call);
guestfirmware::Outcome AppUninstall(const VerbCall& call);
guestfirmware::Outcome AppReinstate(const VerbCall& call);

}  // namespace pelmor::guestagent::internal
