// The replication and promoter verbs: the DRBD resource file and the promoter's configuration
// installed and applied, the promoter started, read, paused, resumed and told to evict. On a node
// alone there is no promoter: the verbs that steer it succeed without doing anything, and an
// eviction stops or restarts the serving chain itself.
#pragma once

#include "agent/guestagent/core/verbs_system.h"
#include "agent/guestfirmware/server.h"

namespace pelmor::guestagent::internal {

inline constexpr char kReactorConfigPath[] = "/run/pelmor/drbd-reactor.d/pelmor.toml";

guestfirmware::Outcome DrbdAdjust(const VerbCall& call);
guestfirmware::Outcome DrbdReactorStart(const VerbCall& call);
guestfirmware::Outcome ReactorActive(const VerbCall& call);
guestfirmware::Outcome ReactorPause(const VerbCall& call);
guestfirmware::Outcome ReactorResume(const VerbCall& call);
guestfirmware::Outcome ReactorEvict(const VerbCall& call);

}  // namespace pelmor::guestagent::internal
