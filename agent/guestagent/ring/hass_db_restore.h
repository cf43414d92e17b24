// Putting a clean recorder database back in place of a damaged live one. The live area is never
// edited in place: Home Assistant stops, a writable snapshot of the area takes the member's
// database, an undo point of the live area enters the ring, and one atomic exchange of the two
// names puts the copy live. Until that exchange every failure leaves the live area as it was.
#pragma once

#include <string>
#include <vector>

#include "agent/guestagent/core/executor.h"
#include "agent/guestagent/core/verbs_system.h"
#include "agent/guestagent/ring/hass_db_check.h"
#include "agent/guestagent/ring/ring_env.h"
#include "agent/guestfirmware/server.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::guestagent::internal {

// Where the copy is built: a writable subvolume beside the live area.
inline constexpr char kHassStagedArea[] = "/var/lib/pelmor/data/home-assistant.dbrestore";

// The gate and preparation: no check beside it, Home Assistant on the volume, the member in its
// ring and restorable into the live configuration; then restoreRecorder. `run` runs every
// command that changes something.
base::Status hassDBRestore(const base::Context& ctx, Executor& executor, const RingEnv& env,
                           const RunCheckedFunc& run, const std::string& member_path);

// The staged swap from `member` into the live area.
base::Status restoreRecorder(const base::Context& ctx, Executor& executor, const RingEnv& env,
                             const RunCheckedFunc& run, const Recorder& recorder,
                             const ::pelmor::hass::Member& member);

// hassDBRestore with the one-shot's runner: a failure reads "<command> [<args>]: <error>:
// <output>", the output as it came.
base::Status RestoreRecorder(const base::Context& ctx, Executor& executor, const RingEnv& env,
                             const std::string& member_path);

// app.home-assistant.dbrestore {member}: the member's full path, as a report's candidate.
guestfirmware::Outcome HassDBRestore(const VerbCall& call);

}  // namespace pelmor::guestagent::internal
