// The time a component reads and sleeps on, handed in so that tests can replace it.
#pragma once

#include "base/context.h"
#include "base/time.h"

namespace pelmor::base {

// Thread-safe in every implementation.
class Clock {
 public:
  virtual ~Clock() = default;

  // The wall clock, for timestamps and records.
  virtual Time Now() = 0;
  // The monotonic clock, for intervals and deadlines.
  virtual SteadyTime SteadyNow() = 0;
  // Sleeps for `duration` unless `ctx` ends first; false when it did (or had already ended).
  virtual bool Sleep(const Context& ctx, Duration duration) = 0;
};

// The process's real clock.
Clock& RealClock();

}  // namespace pelmor::base
