// The start member: a snapshot of an app's data taken just before the app opens it, at every
// container start (the unit's ExecStartPre) and at every restart the app announces itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/guestagent/core/executor.h"
#include "agent/guestagent/ring/ring_env.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::guestagent {

// The container unit's start run: the cache rule, then the member; the reverse proxy is told to
// recheck whatever happens. The result is "took <member name>".
base::Result<std::string> TakeStartMember(const base::Context& ctx, Executor& executor,
                                          const internal::RingEnv& env, std::string_view app);

namespace internal {

// Takes and enters the member. A unit start spends the clean-stop marker for its consistency;
// a start announced by the app itself is "quiesced" (its process has ended before it asks).
base::Result<std::string> startingMember(const base::Context& ctx, Executor& executor,
                                         const RingEnv& env, std::string_view app, bool from_unit);

// The backup's name when Home Assistant is about to restore one of its own backups (its restore
// marker in the data mounted at /config); nullopt otherwise. The marker is read without
// following links: the app owns that folder.
std::optional<std::string> hassRestore(Executor& executor, std::string_view app,
                                       std::string_view manifest);

// "backup <name>" from the marker's bytes (its JSON "path", or its text), or "a backup".
std::string backupName(std::string_view bytes);

// Tells the reverse proxy to recheck which apps trust forwarded headers; a failure is logged.
void signalProxy(const base::Context& ctx, Executor& executor, const base::Logf& log);

}  // namespace internal

}  // namespace pelmor::guestagent
