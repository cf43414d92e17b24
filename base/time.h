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

// An instant with the UTC offset it is shown in, as Go's time.Time carries its location: times
// that the system writes in the machine's local time ("2026-12-26T18:04:05+01:00") are these.
struct OffsetTime {
  Time time = kZeroTime;
  int utc_offset_seconds = 0;
  friend bool operator==(const OffsetTime&, const OffsetTime&) = default;
};

}  // namespace pelmor::base
