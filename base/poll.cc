#include "base/poll.h"

namespace pelmor::base {

namespace {

// The context's error once a sleep on it was cut short. A clock only cuts a sleep short when the
// context has ended, but a context that claims to run still must not turn into success.
Status Ended(const Context& ctx) {
  if (Status err = ctx.Err(); !err) return err;
  return Fail(kErrCanceled);
}

}  // namespace

Status PollUntil(const Context& ctx, Clock& clock, Duration interval,
                 const std::function<Result<bool>()>& check, PollStart start) {
  if (start == PollStart::kSleepFirst && !clock.Sleep(ctx, interval)) return Ended(ctx);
  for (;;) {
    if (Status err = ctx.Err(); !err) return err;
    Result<bool> done = check();
    if (!done) return Fail(done.error());
    if (*done) return {};
    if (!clock.Sleep(ctx, interval)) return Ended(ctx);
  }
}

}  // namespace pelmor::base
