// Judging an app's start: once the app reports healthy, or 300 s after its start member was
// taken, the member is settled with the health found, and what went wrong since the member
// before is recorded on that one. The daemon runs the pass every 10 s over the installed apps.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/guestagent/core/executor.h"
#include "agent/guestagent/ring/ring_env.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace pelmor::guestagent::internal {

using HealthFunc =
    std::function<base::Result<std::string>(const base::Context&, Executor&, std::string_view app)>;

// One app's turn at `now`, under its ring lock.
void evaluatePending(const base::Context& ctx, Executor& executor, const RingEnv& env,
                     const HealthFunc& health, std::string_view app, base::Time now);

}  // namespace pelmor::guestagent::internal

namespace pelmor::guestagent {

// The pass: every 10 s (the first turn 10 s after the start) until the context ends, a turn for
// each installed app, one app at a time.
void EvaluateStarts(const base::Context& ctx, Executor& executor, const internal::RingEnv& env);

}  // namespace pelmor::guestagent
