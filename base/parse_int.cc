/*
 * Parses whole decimal texts strictly, the signed form by taking off the sign and leaving the
 * digits to the unsigned one.
 */
#include "base/parse_int.h"

#include <charconv>

namespace pelmor::base {

std::optional<uint64_t> ParseUint64(std::string_view text) {
  // from_chars would also take a leading '-' for a signed type; digits only here.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses overflow through ec, and trailing text such as the "a" in "12a" through end.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> ParseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::optional<uint64_t> magnitude = ParseUint64(text);
  if (!magnitude) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  // A negative value may reach 9223372036854775808, one more than a positive one. That magnitude
  // has no positive int64_t to negate, so INT64_MIN is returned directly.
  if (*magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (negative) return *magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(*magnitude);
  return static_cast<int64_t>(*magnitude);
}

}  // namespace pelmor::base
