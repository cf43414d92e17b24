#include "base/duration.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/quote.h"

namespace pelmor::base {
namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;

// Durations are written backwards into the tail of a buffer, as Go does.
class Backwards {
 public:
  void Put(char c) { buf_[--pos_] = c; }
  void Put(std::string_view s) {
    for (auto it = s.rbegin(); it != s.rend(); ++it) Put(*it);
  }
  void PutInt(std::uint64_t v) {
    do {
      Put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  }
  // The `prec` low decimal digits of v as a fraction without trailing zeros (nothing when they
  // are all zero); returns v with those digits removed.
  std::uint64_t PutFraction(std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const std::uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) Put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) Put('.');
    return v;
  }
  std::string Text() const { return std::string(buf_.data() + pos_, buf_.size() - pos_); }

 private:
  // The longest text is "-2562047h47m16.854775808s".
  std::array<char, 32> buf_{};
  std::size_t pos_ = buf_.size();
};

std::optional<std::uint64_t> UnitOf(std::string_view u) {
  static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"ns", kNanosecond},
      {"us", kMicrosecond},
      {"\u00b5s", kMicrosecond},  // micro sign
      {"\u03bcs", kMicrosecond},  // Greek small letter mu
      {"ms", kMillisecond},
      {"s", kSecond},
      {"m", kMinute},
      {"h", kHour},
  };
  for (const auto& [name, unit] : kUnits) {
    if (u == name) return unit;
  }
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes the leading digits of s; nullopt when the value passes 1<<63.
std::optional<std::uint64_t> LeadingInt(std::string_view& s) {
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kTwoTo63 / 10) return std::nullopt;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kTwoTo63) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

struct Fraction {
  std::uint64_t digits = 0;  // the value is digits / scale
  double scale = 1;
};

// Consumes the leading digits of s after a decimal point; past 63 bits the remaining digits
// are skipped rather than refused.
Fraction LeadingFraction(std::string_view& s) {
  Fraction f;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (f.digits > (kTwoTo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = f.digits * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kTwoTo63) {
      overflow = true;
      continue;
    }
    f.digits = y;
    f.scale *= 10;
  }
  s.remove_prefix(i);
  return f;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const std::int64_t count = d.count();
  if (count == 0) return "0s";
  const bool negative = count < 0;
  // Two's complement negation in unsigned arithmetic, so that the minimum has a magnitude.
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (negative) u = ~u + 1;

  Backwards out;
  out.Put('s');
  if (u < kSecond) {
    // Below a second the unit shrinks instead: 1.2ms, 1µs, 5ns.
    int prec;
    if (u < kMicrosecond) {
      prec = 0;
      out.Put('n');
    } else if (u < kMillisecond) {
      prec = 3;
      out.Put("\u00b5");
    } else {
      prec = 6;
      out.Put('m');
    }
    out.PutInt(out.PutFraction(u, prec));
  } else {
    u = out.PutFraction(u, 9);
    out.PutInt(u % 60);
    u /= 60;
    if (u > 0) {
      out.Put('m');
      out.PutInt(u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        out.Put('h');
        out.PutInt(u);
      }
    }
  }
  if (negative) out.Put('-');
  return out.Text();
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  const auto invalid = [orig] {
    return Fail(Error("time: invalid duration " + QuoteTimeValue(orig)));
  };

  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();

    const std::size_t before_int = s.size();
    const std::optional<std::uint64_t> whole = LeadingInt(s);
    if (!whole) return invalid();
    std::uint64_t v = *whole;
    const bool pre = s.size() != before_int;

    Fraction f;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t before_fraction = s.size();
      f = LeadingFraction(s);
      post = s.size() != before_fraction;
    }
    if (!pre && !post) return invalid();  // ".s", "-.s"

    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Fail(Error("time: missing unit in duration " + QuoteTimeValue(orig)));
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const std::optional<std::uint64_t> unit = UnitOf(unit_text);
    if (!unit) {
      return Fail(Error("time: unknown unit " + QuoteTimeValue(unit_text) + " in duration " +
                        QuoteTimeValue(orig)));
    }

    if (v > kTwoTo63 / *unit) return invalid();
    v *= *unit;
    if (f.digits > 0) {
      // A double keeps fractions of an hour exact to the nanosecond; Go computes it this way.
      v += static_cast<std::uint64_t>(static_cast<double>(f.digits) *
                                      (static_cast<double>(*unit) / f.scale));
      if (v > kTwoTo63) return invalid();
    }
    total += v;
    if (total > kTwoTo63) return invalid();
  }
  if (negative) return Duration(static_cast<std::int64_t>(~total + 1));
  if (total > kTwoTo63 - 1) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

Duration RoundDuration(Duration d, Duration m) {
  if (m <= Duration::zero()) return d;
  Duration r = d % m;
  if (d < Duration::zero()) {
    r = -r;
    return r + r < m ? d + r : d + r - m;
  }
  return r + r < m ? d - r : d + m - r;
}

}  // namespace pelmor::base
