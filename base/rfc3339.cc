#include "base/rfc3339.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/civil.h"
#include "base/quote.h"

namespace pelmor::base {
namespace {

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
// The layout Go's Time.UnmarshalJSON parses the whole JSON literal against, quotes included.
constexpr std::string_view kQuotedLayout = "\"2006-01-02T15:04:05Z07:00\"";

int daysIn(int month, int year) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && civil::isLeap(year) ? 29 : kDays[month - 1];
}

// The UTC offset as Go's "Z07:00": "Z" for zero, else the sign and whole minutes (seconds of
// the offset are not shown, and a sub-minute offset reads "+00:00").
void AppendZone(std::string& out, int offset) {
  if (offset == 0) {
    out += 'Z';
    return;
  }
  int zone = offset / 60;
  if (zone < 0) {
    out += '-';
    zone = -zone;
  } else {
    out += '+';
  }
  fmt::format_to(std::back_inserter(out), "{:02}:{:02}", zone / 60, zone % 60);
}

std::string Format(Time t, int offset, bool with_fraction) {
  const std::int64_t local = t.UnixSeconds() + offset;
  const std::int64_t days = civil::floorDiv(local, civil::kSecondsPerDay);
  const std::int64_t second_of_day = local - days * civil::kSecondsPerDay;
  const civil::CivilDate date = civil::civilFromDays(days);

  std::string out;
  // Go pads the year to four digits after the sign, and writes years past 9999 in full.
  if (date.year < 0) out += '-';
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                 date.year < 0 ? -date.year : date.year, date.month, date.day, second_of_day / 3600,
                 second_of_day / 60 % 60, second_of_day % 60);
  const std::int32_t nanos = t.Nanosecond();
  if (with_fraction && nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  AppendZone(out, offset);
  return out;
}

bool IsDigit(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Go's time.atoi: an optional sign and digits, nothing else (the digits may be absent).
std::optional<int> Atoi(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    x = x * 10 + (c - '0');
  }
  return negative ? -x : x;
}

// Go's time.getnum: one or two digits (exactly two when fixed), consumed from s.
std::optional<int> GetNum(std::string_view& s, bool fixed) {
  if (!IsDigit(s, 0)) return std::nullopt;
  if (!IsDigit(s, 1)) {
    if (fixed) return std::nullopt;
    const int n = s[0] - '0';
    s.remove_prefix(1);
    return n;
  }
  const int n = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return n;
}

// Reads the layout kLayout element by element as Go's time.Parse does, so that the errors name
// the same element and the same rest of the input.
class Parser {
 public:
  Parser(std::string_view s, bool quoted)
      : orig_(s), rest_(s), layout_(quoted ? kQuotedLayout : kLayout), quoted_(quoted) {}

  Result<OffsetTime> Parse() {
    if (quoted_ && !Skip('"')) return CannotParse("\"");
    const std::string_view year_text = rest_.substr(0, 4);
    if (rest_.size() < 4 || !IsDigit(rest_, 0)) return CannotParse("2006");
    rest_.remove_prefix(4);
    const std::optional<int> year = Atoi(year_text);
    if (!year) return CannotParse("2006");

    if (!Skip('-')) return CannotParse("-");
    const std::optional<int> month = GetNum(rest_, true);
    if (!month) return CannotParse("01");
    if (*month < 1 || *month > 12) return OutOfRange("month");

    if (!Skip('-')) return CannotParse("-");
    const std::optional<int> day = GetNum(rest_, true);
    if (!day) return CannotParse("02");

    if (!Skip('T')) return CannotParse("T");
    const std::optional<int> hour = GetNum(rest_, false);
    if (!hour) return CannotParse("15");
    if (*hour >= 24) return OutOfRange("hour");

    if (!Skip(':')) return CannotParse(":");
    const std::optional<int> minute = GetNum(rest_, true);
    if (!minute) return CannotParse("04");
    if (*minute >= 60) return OutOfRange("minute");

    if (!Skip(':')) return CannotParse(":");
    const std::optional<int> second = GetNum(rest_, true);
    if (!second) return CannotParse("05");
    if (*second >= 60) return OutOfRange("second");
    const std::int64_t nanos = Fraction();

    int offset = 0;
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      if (rest_.size() < 6 || rest_[3] != ':') return CannotParse("Z07:00");
      const char sign = rest_[0];
      const std::optional<int> hours = Atoi(rest_.substr(1, 2));
      const std::optional<int> minutes = Atoi(rest_.substr(4, 2));
      rest_.remove_prefix(6);
      if (!hours || !minutes || (sign != '+' && sign != '-')) return CannotParse("Z07:00");
      offset = (*hours * 60 + *minutes) * 60;
      if (sign == '-') offset = -offset;
    }
    if (quoted_ && !Skip('"')) return CannotParse("\"");
    if (!rest_.empty()) {
      return Fail(
          Errorf("parsing time {}: extra text: {}", QuoteTimeValue(orig_), QuoteTimeValue(rest_)));
    }

    if (*day < 1 || *day > daysIn(*month, *year)) return OutOfRange("day");
    const std::int64_t seconds = civil::daysFromCivil(*year, *month, *day) * civil::kSecondsPerDay +
                                 *hour * 3600 + *minute * 60 + *second - offset;
    return OffsetTime{Time::FromUnix(seconds, nanos), offset};
  }

 private:
  bool Skip(char c) {
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // A fraction of a second after the seconds ("." or "," and digits), in nanoseconds; Go reads
  // any number of digits and keeps the first nine.
  std::int64_t Fraction() {
    if (!(rest_.size() >= 2 && (rest_[0] == '.' || rest_[0] == ',') && IsDigit(rest_, 1))) {
      return 0;
    }
    std::size_t n = 1;
    std::int64_t nanos = 0;
    for (; IsDigit(rest_, n); ++n) {
      if (n <= 9) nanos = nanos * 10 + (rest_[n] - '0');
    }
    for (std::size_t i = n; i <= 9; ++i) nanos *= 10;
    rest_.remove_prefix(n);
    return nanos;
  }

  std::unexpected<Error> CannotParse(std::string_view element) const {
    return Fail(Errorf("parsing time {} as {}: cannot parse {} as {}", QuoteTimeValue(orig_),
                       QuoteTimeValue(layout_), QuoteTimeValue(rest_), QuoteTimeValue(element)));
  }

  std::unexpected<Error> OutOfRange(std::string_view what) const {
    return Fail(Errorf("parsing time {}: {} out of range", QuoteTimeValue(orig_), what));
  }

  std::string_view orig_;
  std::string_view rest_;
  std::string_view layout_;
  bool quoted_;
};

}  // namespace

std::string FormatRFC3339(Time t, int utc_offset_seconds) {
  return Format(t, utc_offset_seconds, false);
}

std::string FormatRFC3339Nano(Time t, int utc_offset_seconds) {
  return Format(t, utc_offset_seconds, true);
}

Result<Time> ParseRFC3339(std::string_view s) {
  Result<OffsetTime> t = Parser(s, false).Parse();
  if (!t) return Fail(std::move(t.error()));
  return t->time;
}

Result<OffsetTime> ParseRFC3339WithOffset(std::string_view s) { return Parser(s, false).Parse(); }

Result<OffsetTime> ParseQuotedRFC3339(std::string_view literal) {
  return Parser(literal, true).Parse();
}

}  // namespace pelmor::base
