// The project's time types: Go's time.Duration and time.Time.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>

namespace pelmor::base {

// Signed nanoseconds, as Go's time.Duration.
using Duration = std::chrono::nanoseconds;
// Instants of the monotonic clock, for deadlines and time-outs.
using SteadyTime = std::chrono::steady_clock::time_point;

// A wall-clock instant with nanosecond precision, held as Go's time.Time holds it: whole seconds
// and the nanoseconds within the second apart, so that any year a text or a certificate can name
// (0001 to 9999 and beyond, "9999-12-31T23:59:59Z" among them) is a value, not only the 584 years
// that signed nanoseconds from 1970 reach. The default value is the Unix epoch, as a
// std::chrono time point's; any system_clock time point converts to it.
class Time {
 public:
  static constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

  constexpr Time() = default;
  // Implicit, so that system_clock::now(), sys_days and sys_seconds values are Times.
  template <class D>
  constexpr Time(std::chrono::time_point<std::chrono::system_clock, D> t) {  // NOLINT
    const D since = t.time_since_epoch();
    const auto whole = std::chrono::floor<std::chrono::seconds>(since);
    sec_ = whole.count();
    // The part below the second, taken without widening the whole to nanoseconds, which
    // overflows for times near the ends of signed nanoseconds.
    if constexpr (std::chrono::treat_as_floating_point_v<typename D::rep>) {
      nsec_ =
          static_cast<std::int32_t>(std::chrono::duration_cast<Duration>(since - whole).count());
    } else {
      auto below = since % std::chrono::seconds(1);
      if (below < below.zero()) below += std::chrono::seconds(1);
      nsec_ = static_cast<std::int32_t>(std::chrono::duration_cast<Duration>(below).count());
    }
  }
  constexpr explicit Time(Duration since_epoch)
      : Time(std::chrono::sys_time<Duration>(since_epoch)) {}

  // Go's time.Unix: nanoseconds outside [0, 1e9) carry into the seconds.
  static constexpr Time FromUnix(std::int64_t seconds, std::int64_t nanos) {
    if (nanos < 0 || nanos >= kNanosPerSecond) {
      std::int64_t carry = nanos / kNanosPerSecond;
      seconds = wrapAdd(seconds, carry);
      nanos -= carry * kNanosPerSecond;
      if (nanos < 0) {
        nanos += kNanosPerSecond;
        seconds = wrapAdd(seconds, -1);
      }
    }
    Time t;
    t.sec_ = seconds;
    t.nsec_ = static_cast<std::int32_t>(nanos);
    return t;
  }

  // Whole seconds since the Unix epoch, rounded down, as Go's Time.Unix.
  constexpr std::int64_t UnixSeconds() const { return sec_; }
  // The nanoseconds within that second, in [0, 1e9), as Go's Time.Nanosecond.
  constexpr std::int32_t Nanosecond() const { return nsec_; }
  // The whole second, for std::chrono's calendar types.
  constexpr std::chrono::sys_seconds ToSysSeconds() const {
    return std::chrono::sys_seconds(std::chrono::seconds(sec_));
  }
  // Nanoseconds since the Unix epoch, saturated at Duration's ends past 1677 and 2262.
  constexpr Duration time_since_epoch() const { return *this - Time(); }

  // Go's Time.Add: the seconds wrap as Go's do, which no year a person names comes near.
  constexpr Time Add(Duration d) const {
    const std::int64_t ns = d.count();
    return FromUnix(wrapAdd(sec_, ns / kNanosPerSecond), nsec_ + ns % kNanosPerSecond);
  }

  // Go's Time.Sub: the difference, saturated at Duration's ends when it does not fit.
  friend constexpr Duration operator-(const Time& t, const Time& u) {
    const auto wrap = [](std::uint64_t x) { return static_cast<std::int64_t>(x); };
    const std::uint64_t seconds =
        static_cast<std::uint64_t>(t.sec_) - static_cast<std::uint64_t>(u.sec_);
    const Duration d(wrap(seconds * static_cast<std::uint64_t>(kNanosPerSecond) +
                          static_cast<std::uint64_t>(std::int64_t{t.nsec_} - u.nsec_)));
    if (u.Add(d) == t) return d;
    if (t < u) return Duration::min();
    return Duration::max();
  }

  friend constexpr Time operator+(const Time& t, Duration d) { return t.Add(d); }
  friend constexpr Time operator+(Duration d, const Time& t) { return t.Add(d); }
  friend constexpr Time operator-(const Time& t, Duration d) {
    // -Duration::min() does not exist; take it in two steps.
    if (d == Duration::min()) return t.Add(Duration::max()).Add(Duration(1));
    return t.Add(-d);
  }
  constexpr Time& operator+=(Duration d) { return *this = Add(d); }
  constexpr Time& operator-=(Duration d) { return *this = *this - d; }

  // Ordered as Go's Before, After and Equal: by the instant.
  friend constexpr bool operator==(const Time&, const Time&) = default;
  friend constexpr std::strong_ordering operator<=>(const Time&, const Time&) = default;

 private:
  static constexpr std::int64_t wrapAdd(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
  }

  std::int64_t sec_ = 0;   // since the Unix epoch; declared first, so it orders first
  std::int32_t nsec_ = 0;  // in [0, 1e9)
};

// Go's zero time.Time, "0001-01-01T00:00:00Z".
inline constexpr Time kZeroTime = Time::FromUnix(-62'135'596'800, 0);
inline constexpr bool IsZero(Time t) { return t == kZeroTime; }

// An instant with the UTC offset it is shown in, as Go's time.Time carries its location: times
// that the system writes in the machine's local time ("2026-12-26T18:04:05+01:00") are these.
struct OffsetTime {
  Time time = kZeroTime;
  int utc_offset_seconds = 0;
  friend bool operator==(const OffsetTime&, const OffsetTime&) = default;
};

}  // namespace pelmor::base
