// The POSIX TZ rule at the end of a TZif file ("CET-1CEST,M3.5.0,M10.5.0/3"), which gives the
// zone for instants past the file's last transition.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor::tz::internal {

// The zone in effect over [start, end), seconds since the epoch.
struct Period {
  std::string abbreviation;
  int offset = 0;  // seconds east of UTC
  bool dst = false;
  int64_t start = 0;
  int64_t end = 0;
};

class PosixRule {
 public:
  // Nullopt for a text that is not a rule Go's time package accepts.
  static std::optional<PosixRule> Parse(std::string_view text);

  // The period holding `sec`. As Go's, the bounds are exact next to a change and otherwise those
  // of the year; with no daylight saving time the period runs from `last_transition` onwards.
  Period At(int64_t last_transition, int64_t sec) const;

  // When a day rule puts a change, as Go's time package reckons it.
  struct DayRule {
    enum class Kind { kJulian, kDayOfYear, kMonthWeekDay } kind = Kind::kMonthWeekDay;
    int day = 0;
    int week = 0;
    int month = 0;
    int time = 2 * 3600;  // seconds after local midnight; may be negative or past a day
  };

 private:
  std::string std_name_;
  int std_offset_ = 0;
  bool has_dst_ = false;
  std::string dst_name_;
  int dst_offset_ = 0;
  DayRule start_;
  DayRule end_;
};

}  // namespace pelmor::tz::internal
