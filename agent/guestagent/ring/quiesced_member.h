// Members taken while an app runs: the app's adapter is asked to hold its writes for the span
// of the snapshot alone, and the member is labelled "quiesced" only when the app says it held
// still for the whole window; otherwise it is only crash-consistent.
#pragma once

#include <string>
#include <string_view>

#include "agent/guestagent/apps/ring_adapter.h"
#include "agent/guestagent/client/records_data.h"
#include "agent/guestagent/core/executor.h"
#include "agent/guestagent/ring/ring_env.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace pelmor::guestagent {

// The clock flag: an hourly sample of the app taken from the command line at `now`. The result
// is "took <name> (held=<bool> acquire_ms=<n> hold_ms=<n> <why>)".
base::Result<std::string> TakeClockMember(const base::Context& ctx, Executor& executor,
                                          const internal::RingEnv& env, std::string_view app,
                                          base::Time now);

namespace internal {

// Takes the member of `request` inside a quiesce window and enters it in the ring.
base::Result<QuiescedResult> quiescedMember(const base::Context& ctx, Executor& executor,
                                            const RingEnv& env, const RunCheckedFunc& run,
                                            const SnapshotRequest& request);

// The app's hold, or why there is none.
struct Quiesced {
  Release release;  // empty when the app is not holding
  std::string why;
};
Quiesced quiesceApp(const base::Context& ctx, Executor& executor, const RingEnv& env,
                    std::string_view app);

}  // namespace internal

}  // namespace pelmor::guestagent
