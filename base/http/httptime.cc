/*
 * Writes times in the one HTTP date form and reads three. ParseTime tries each form in turn with a
 * fresh Scanner, and the scanner remembers a failure, so the steps can run straight through and be
 * checked once at the end. The numbers of a form that matched go to Assemble, which checks their
 * ranges and builds the time. A form that matches but holds an impossible date is an error at
 * once; the later forms are not tried.
 */
#include "base/http/httptime.h"

#include <array>
#include <chrono>

namespace pelmor::http {
namespace {

// Sunday comes first because FormatTime indexes this with weekday::c_encoding(), where Sunday is
// 0.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// Indexes run from 0 while chrono months run from 1, so FormatTime subtracts one and Assemble adds
// it back.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text; every step fails once anything has not matched.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  // Text left over after the last step also counts as a failure.
  bool ok() const { return ok_ && text_.empty(); }

  void Literal(std::string_view literal) {
    if (ok_ && text_.starts_with(literal)) {
      text_.remove_prefix(literal.size());
    } else {
      ok_ = false;
    }
  }
  template <size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    // Returns the index of the name found. A failure gives 0, which is a valid index too, so the
    // result means something only once ok() is true.
    for (size_t i = 0; ok_ && i < N; ++i) {
      if (text_.starts_with(names[i])) {
        text_.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok_ = false;
    return 0;
  }
  // Exactly `digits` digits; with `space_pad` a leading space may stand for a zero (asctime).
  int Number(int digits, bool space_pad = false) {
    int value = 0;
    for (int i = 0; i < digits; ++i) {
      if (!ok_ || text_.empty()) {
        ok_ = false;
        return 0;
      }
      char c = text_.front();
      if (c == ' ' && space_pad && i == 0) {
        text_.remove_prefix(1);
        // The space counts as one of the digits and adds nothing, so " 1" gives 1 and "12" still
        // gives 12.
        continue;
      }
      if (c < '0' || c > '9') {
        ok_ = false;
        return 0;
      }
      value = value * 10 + (c - '0');
      text_.remove_prefix(1);
    }
    return value;
  }
  // A zone abbreviation: Go reads any of three to five capitals as a zone at offset zero.
  void Zone() {
    // Counts all the capitals before judging, so a run of six fails rather than passing on its
    // first five.
    size_t n = 0;
    while (n < text_.size() && text_[n] >= 'A' && text_[n] <= 'Z') ++n;
    if (n < 3 || n > 5) ok_ = false;
    if (ok_) text_.remove_prefix(n);
  }

 private:
  std::string_view text_;
  bool ok_ = true;
};

// Takes the month from 0, as Name returns it. Number yields no negative values, so just the upper
// limits of the clock need a check.
base::Result<base::Time> Assemble(int year, int month, int day, int hour, int minute, int second) {
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month + 1),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows the length of each month and leap years, so 31 Feb fails here. A leap second
  // written as 60 is refused.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    return base::Fail(base::Error("http: invalid date"));
  }
  return base::Time(std::chrono::sys_days(date)) + std::chrono::hours(hour) +
         std::chrono::minutes(minute) + std::chrono::seconds(second);
}

}  // namespace

std::string FormatTime(base::Time t) {
  auto seconds = t.ToSysSeconds();
  // Rounds down, also before 1970, so the time of day is not negative: one second before the epoch
  // is day -1 at 23:59:59.
  auto days = std::chrono::floor<std::chrono::days>(seconds);
  std::chrono::year_month_day date(days);
  std::chrono::hh_mm_ss clock(seconds - days);
  std::chrono::weekday weekday(days);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[weekday.c_encoding()],
                     static_cast<unsigned>(date.day()),
                     kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
}

base::Result<base::Time> ParseTime(std::string_view text) {
  {
    Scanner s(text);
    // The day name must be a known one, but its index is dropped: it is not compared with the
    // date.
    s.Name(kDays);
    s.Literal(", ");
    int day = s.Number(2);
    s.Literal(" ");
    int month = s.Name(kMonths);
    s.Literal(" ");
    int year = s.Number(4);
    s.Literal(" ");
    int hour = s.Number(2);
    s.Literal(":");
    int minute = s.Number(2);
    s.Literal(":");
    int second = s.Number(2);
    s.Literal(" GMT");
    if (s.ok()) return Assemble(year, month, day, hour, minute, second);
  }
  {
    Scanner s(text);
    // Short names would not do here: "Thu" would match the start of "Thursday" and the comma would
    // then fail.
    s.Name(kLongDays);
    s.Literal(", ");
    int day = s.Number(2);
    s.Literal("-");
    int month = s.Name(kMonths);
    s.Literal("-");
    // Two digits, widened below: 23 becomes 2023 and 75 becomes 1975.
    int year = s.Number(2);
    s.Literal(" ");
    int hour = s.Number(2);
    s.Literal(":");
    int minute = s.Number(2);
    s.Literal(":");
    int second = s.Number(2);
    s.Literal(" ");
    s.Zone();
    // Go's two-digit years: 69 and later are the 1900s.
    year += year >= 69 ? 1900 : 2000;
    if (s.ok()) return Assemble(year, month, day, hour, minute, second);
  }
  {
    Scanner s(text);
    s.Name(kDays);
    s.Literal(" ");
    int month = s.Name(kMonths);
    s.Literal(" ");
    // The separator before this takes one space, so in "Jun  1" the second space is left to pad
    // the day.
    int day = s.Number(2, true);
    s.Literal(" ");
    int hour = s.Number(2);
    s.Literal(":");
    int minute = s.Number(2);
    s.Literal(":");
    int second = s.Number(2);
    s.Literal(" ");
    int year = s.Number(4);
    if (s.ok()) return Assemble(year, month, day, hour, minute, second);
  }
  return base::Fail(base::Errorf("http: cannot parse time \"{}\"", text));
}

}  // namespace pelmor::http
