// Waiting for a condition by checking it at a fixed rhythm until it holds or the context ends.
#pragma once

#include <functional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace pelmor::base {

// When the first check comes.
enum class PollStart {
  kCheckFirst,  // at once, then after every interval
  kSleepFirst,  // after one interval, then after every interval
};

// Calls `check` until it answers true (success) or fails (its error, unchanged: a failed check
// ends the poll; a check that should be retried answers false and keeps the error itself). Ends
// with the context's error (kErrCanceled or kErrDeadlineExceeded) when the context ends first;
// a context that has ended is not checked again. Between checks it sleeps `interval` on `clock`,
// counted from the end of one check, as a loop with a plain sleep does.
Status PollUntil(const Context& ctx, Clock& clock, Duration interval,
                 const std::function<Result<bool>()>& check,
                 PollStart start = PollStart::kCheckFirst);

}  // namespace pelmor::base
