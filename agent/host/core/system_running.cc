/*
 * Polls the guest's system state until it has settled, then turns it into success or an error. A
 * failed call and the states "starting" and "initializing" mean asking again after `period`, until
 * `ctx` ends. A degraded system passes when its failed units all belong to the promoter template.
 */
#include "agent/host/core/system_running.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::host {
namespace {

constexpr std::string_view kPromoterPrefix = "drbd-promote@";

}  // namespace

base::Status systemRunning(const base::Context& ctx, SystemStater& guest, base::Duration period) {
  std::string last_state;
  std::string last_error = "<nil>";
  for (;;) {
    // Detached from the caller's cancellation and limited by its own bound, so a call under way is
    // not cut short when `ctx` ends.
    auto [call, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kSystemStateCallBound);
    base::Result<guestagent::SystemState> st = guest.SystemState(call);
    cancel();
    if (!st || st->state == "starting" || st->state == "initializing") {
      if (st) {
        last_state = st->state;
        last_error = "<nil>";
      } else {
        // last_state keeps its earlier value, so the final message can show both the last state
        // seen and the error that came after it.
        last_error = st.error().message();
      }
      if (ctx.Done() || !ctx.WaitFor(period)) {
        base::Error end = ctx.Err().error();
        return base::Fail(base::Error::Wrapping("guest system never settled (last " +
                                                    base::Quote(last_state) + ", " + last_error +
                                                    "): " + end.message(),
                                                {end}));
      }
      continue;
    }
    std::vector<std::string> left;
    for (const std::string& unit : st->failed) {
      if (!unit.starts_with(kPromoterPrefix)) left.push_back(unit);
    }
    if (st->state == "running") return {};
    // A degraded state that names no failed unit is refused, since nothing shows that promoters
    // are the cause. With one drbd-promote@ unit and one other failed, the error names only the
    // other.
    if (st->state == "degraded" && !st->failed.empty() && left.empty()) return {};
    if (left.empty()) {
      return base::Fail(base::Error("guest system is " + base::Quote(st->state) + ", not running"));
    }
    return base::Fail(
        base::Errorf("guest system is {}: failed units {}", st->state, base::Join(left, ", ")));
  }
}

}  // namespace pelmor::host
