// The observe loop's ticker: a fixed period on an injectable clock, where ticks missed while a
// tick ran long collapse into one that is due at once.
#pragma once

#include "base/clock.h"
#include "base/time.h"

namespace pelmor::host::internal {

class CollapsingTicker {
 public:
  // The first tick is due one period after now.
  CollapsingTicker(base::Clock& clock, base::Duration period);

  // Whether a tick is due; taking it moves the next one to the first period boundary after now,
  // so that however many were missed, one is taken.
  bool take();
  // The steady time at which the next tick is due.
  base::SteadyTime next() const { return next_; }
  base::Clock& clock() const { return clock_; }

 private:
  base::Clock& clock_;
  const base::Duration period_;
  const base::SteadyTime start_;
  base::SteadyTime next_;
};

}  // namespace pelmor::host::internal
