#include "base/tz/posix_rule.h"

#include <limits>

#include "base/civil.h"

namespace pelmor::tz::internal {

using base::civil::civilFromDays;
using base::civil::daysFromCivil;
using base::civil::floorDiv;
using base::civil::isLeap;
using base::civil::kSecondsPerDay;
using base::civil::weekdayFromDays;

namespace {

constexpr int64_t kOmega = std::numeric_limits<int64_t>::max();
constexpr int kSecondsPerHour = 3600;

// The parsers follow Go's tzset helpers, so a rule reads the same here as in Go.
struct Cursor {
  std::string_view rest;

  bool empty() const { return rest.empty(); }
  bool startsWith(char c) const { return !rest.empty() && rest.front() == c; }
  bool take(char c) {
    if (!startsWith(c)) return false;
    rest.remove_prefix(1);
    return true;
  }

  // A zone name: three or more characters up to a digit, ',', '-' or '+', or "<...>".
  std::optional<std::string> name() {
    if (rest.empty()) return std::nullopt;
    if (rest.front() == '<') {
      size_t close = rest.find('>');
      if (close == std::string_view::npos) return std::nullopt;
      std::string result(rest.substr(1, close - 1));
      rest.remove_prefix(close + 1);
      return result;
    }
    size_t i = 0;
    while (i < rest.size()) {
      char c = rest[i];
      if ((c >= '0' && c <= '9') || c == ',' || c == '-' || c == '+') break;
      ++i;
    }
    if (i < 3) return std::nullopt;
    std::string result(rest.substr(0, i));
    rest.remove_prefix(i);
    return result;
  }

  std::optional<int> number(int min, int max) {
    size_t i = 0;
    int value = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
      value = value * 10 + (rest[i] - '0');
      if (value > max) return std::nullopt;
      ++i;
    }
    if (i == 0 || value < min) return std::nullopt;
    rest.remove_prefix(i);
    return value;
  }

  // [+-]hh[:mm[:ss]], hours up to a week, as seconds.
  std::optional<int> offset() {
    if (rest.empty()) return std::nullopt;
    bool negative = false;
    if (!take('+')) negative = take('-');
    std::optional<int> hours = number(0, 24 * 7);
    if (!hours) return std::nullopt;
    int seconds = *hours * kSecondsPerHour;
    if (take(':')) {
      std::optional<int> minutes = number(0, 59);
      if (!minutes) return std::nullopt;
      seconds += *minutes * 60;
      if (take(':')) {
        std::optional<int> secs = number(0, 59);
        if (!secs) return std::nullopt;
        seconds += *secs;
      }
    }
    return negative ? -seconds : seconds;
  }

  std::optional<PosixRule::DayRule> dayRule() {
    using Kind = PosixRule::DayRule::Kind;
    PosixRule::DayRule rule;
    if (rest.empty()) return std::nullopt;
    if (take('J')) {
      std::optional<int> day = number(1, 365);
      if (!day) return std::nullopt;
      rule.kind = Kind::kJulian;
      rule.day = *day;
    } else if (take('M')) {
      std::optional<int> month = number(1, 12);
      if (!month || !take('.')) return std::nullopt;
      std::optional<int> week = number(1, 5);
      if (!week || !take('.')) return std::nullopt;
      std::optional<int> day = number(0, 6);
      if (!day) return std::nullopt;
      rule.kind = Kind::kMonthWeekDay;
      rule.month = *month;
      rule.week = *week;
      rule.day = *day;
    } else {
      std::optional<int> day = number(0, 365);
      if (!day) return std::nullopt;
      rule.kind = Kind::kDayOfYear;
      rule.day = *day;
    }
    if (take('/')) {
      std::optional<int> time = offset();
      if (!time) return std::nullopt;
      rule.time = *time;
    }
    return rule;
  }
};

int daysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Seconds from the start of `year` (UTC) to the change that `rule` names, for a zone whose
// offset before the change is `offset`.
int64_t changeTime(int64_t year, const PosixRule::DayRule& rule, int offset) {
  using Kind = PosixRule::DayRule::Kind;
  int64_t day = 0;  // zero-based day of the year
  switch (rule.kind) {
    case Kind::kJulian:
      // J1..J365 never count February 29.
      day = rule.day - 1 + (isLeap(year) && rule.day >= 60 ? 1 : 0);
      break;
    case Kind::kDayOfYear:
      day = rule.day;
      break;
    case Kind::kMonthWeekDay: {
      int64_t first = daysFromCivil(year, rule.month, 1);
      int first_weekday = weekdayFromDays(first);
      int date = rule.day - first_weekday;  // zero-based day of the month of the first such day
      if (date < 0) date += 7;
      // Week 5 means the last one in the month.
      for (int week = 1; week < rule.week && date + 7 < daysInMonth(year, rule.month); ++week) {
        date += 7;
      }
      day = first - daysFromCivil(year, 1, 1) + date;
      break;
    }
  }
  return day * kSecondsPerDay + rule.time - offset;
}

}  // namespace

std::optional<PosixRule> PosixRule::Parse(std::string_view text) {
  Cursor cursor{text};
  PosixRule rule;
  std::optional<std::string> std_name = cursor.name();
  if (!std_name) return std::nullopt;
  std::optional<int> std_offset = cursor.offset();
  if (!std_offset) return std::nullopt;
  rule.std_name_ = std::move(*std_name);
  // POSIX offsets are added to local time to get UTC; ours the other way round.
  rule.std_offset_ = -*std_offset;
  if (cursor.empty() || cursor.startsWith(',')) return rule;

  std::optional<std::string> dst_name = cursor.name();
  if (!dst_name) return std::nullopt;
  rule.has_dst_ = true;
  rule.dst_name_ = std::move(*dst_name);
  if (cursor.empty() || cursor.startsWith(',')) {
    rule.dst_offset_ = rule.std_offset_ + kSecondsPerHour;
  } else {
    std::optional<int> dst_offset = cursor.offset();
    if (!dst_offset) return std::nullopt;
    rule.dst_offset_ = -*dst_offset;
  }
  // tzcode's default rules when the text names none.
  if (cursor.empty()) cursor.rest = ",M3.2.0,M11.1.0";
  // POSIX names ',' only; tzcode takes ';' too.
  if (!cursor.take(',') && !cursor.take(';')) return std::nullopt;
  std::optional<DayRule> start = cursor.dayRule();
  if (!start || !cursor.take(',')) return std::nullopt;
  std::optional<DayRule> end = cursor.dayRule();
  if (!end || !cursor.empty()) return std::nullopt;
  rule.start_ = *start;
  rule.end_ = *end;
  return rule;
}

Period PosixRule::At(int64_t last_transition, int64_t sec) const {
  if (!has_dst_) return Period{std_name_, std_offset_, false, last_transition, kOmega};

  int64_t year = civilFromDays(floorDiv(sec, kSecondsPerDay)).year;
  int64_t year_start = daysFromCivil(year, 1, 1) * kSecondsPerDay;
  int64_t year_sec = sec - year_start;

  Period before{std_name_, std_offset_, false, 0, 0};
  Period during{dst_name_, dst_offset_, true, 0, 0};
  int64_t start = changeTime(year, start_, std_offset_);
  int64_t end = changeTime(year, end_, dst_offset_);
  // South of the equator daylight saving time spans the new year: the standard period is the one
  // between the two changes.
  if (end < start) {
    std::swap(start, end);
    std::swap(before, during);
  }
  // Exact bounds next to a change, the year's otherwise (Go's choice, which time.Date relies on;
  // its year is 365 days long even in a leap year).
  if (year_sec < start) {
    before.start = year_start;
    before.end = year_start + start;
    return before;
  }
  if (year_sec >= end) {
    before.start = year_start + end;
    before.end = year_start + 365 * kSecondsPerDay;
    return before;
  }
  during.start = year_start + start;
  during.end = year_start + end;
  return during;
}

}  // namespace pelmor::tz::internal
