/*
 * Due times stay on a grid of whole periods counted from construction, so a late take does not
 * shift later ones.
 */
#include "agent/host/observe_ticker.h"

namespace pelmor::host::internal {

CollapsingTicker::CollapsingTicker(base::Clock& clock, base::Duration period)
    : clock_(clock),
      period_(period > base::Duration::zero() ? period : std::chrono::seconds(5)),
      start_(clock.SteadyNow()),
      next_(start_ + period_) {}

bool CollapsingTicker::take() {
  const base::SteadyTime now = clock_.SteadyNow();
  if (now < next_) return false;
  // Taken 17 s after the start with a 5 s period: 17 / 5 + 1 = 4, so the next is due at 20 s.
  next_ = start_ + ((now - start_) / period_ + 1) * period_;
  return true;
}

}  // namespace pelmor::host::internal
