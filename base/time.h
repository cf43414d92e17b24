// The project's time types: Go's time.Duration and time.Time in std::chrono form.
#pragma once

#include <chrono>

namespace pelmor::base {

// Signed nanoseconds, as Go's time.Duration.
using Duration = std::chrono::nanoseconds;
// Wall-clock instants with nanosecond precision.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
// Instants of the monotonic clock, for deadlines and time-outs.
using SteadyTime = std::chrono::steady_clock::time_point;

// Go's zero time.Time ("0001-01-01T00:00:00Z") lies outside the nanosecond range of Time; the
// smallest Time stands for it, and the RFC 3339 helpers read and write it as Go does.
inline constexpr Time kZeroTime = Time::min();
inline constexpr bool IsZero(Time t) { return t == kZeroTime; }

}  // namespace pelmor::base
