/*
 * Parses and prints IPv4 addresses, prefixes and masks. Prefix arithmetic works on the 32-bit
 * value with the first octet on top, and conversions go through Value and fromValue. PrefixError
 * is the one judge of prefix texts: ParseIPv4Prefix asks it first and then parses the same parts
 * without further checks.
 */
#include "agent/nic/ipv4.h"

#include <fmt/format.h>

#include <algorithm>

namespace pelmor::nic {

namespace {

uint32_t maskBits(int bits) {
  bits = std::clamp(bits, 0, 32);
  // Shifting a 32-bit value by 32 is undefined, so length 0 is handled apart. For 24 the shift is
  // 8, which gives 0xffffff00.
  return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
}

IPv4 fromValue(uint32_t value) {
  return IPv4{{static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
               static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}};
}

// A decimal number without sign or leading zeros, at most `max`.
std::optional<int> decimal(std::string_view text, int max) {
  // At most three digits, so the value cannot overflow. A lone "0" is allowed, "01" is not.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

}  // namespace

uint32_t IPv4::Value() const {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

std::string IPv4::String() const {
  return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

bool IPv4Prefix::Contains(const IPv4& ip) const {
  uint32_t mask = maskBits(bits);
  return (ip.Value() & mask) == (addr.Value() & mask);
}

IPv4 IPv4Prefix::Masked() const { return fromValue(addr.Value() & maskBits(bits)); }

std::string IPv4Prefix::String() const { return fmt::format("{}/{}", addr.String(), bits); }

std::optional<IPv4> ParseIPv4(std::string_view text) {
  IPv4 ip;
  for (int i = 0; i < 4; ++i) {
    // The last octet takes all the remaining text, so in "1.2.3.4.5" it is "4.5" and fails on the
    // dot.
    size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::optional<int> byte = decimal(text.substr(0, dot), 255);
    if (!byte) return std::nullopt;
    ip.bytes[i] = static_cast<uint8_t>(*byte);
    text = i < 3 ? text.substr(dot + 1) : std::string_view();
  }
  return ip;
}

namespace {

// Go's strconv.Atoi for the prefix length: an optional sign, then decimal digits.
std::optional<int64_t> atoi(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  // Eighteen digits always fit in 64 bits, so the loop needs no overflow check.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

}  // namespace

std::string PrefixError(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return fmt::format("netip.ParsePrefix(\"{}\"): {}", text, why);
  };
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  std::string_view addr = text.substr(0, slash);
  // The address is judged before the length, so a text with both wrong reports the address.
  if (!ParseIPv4(addr)) {
    bool leading_zero = false;
    for (size_t i = 0; i + 1 < addr.size(); ++i) {
      bool starts = i == 0 || addr[i - 1] == '.';
      if (starts && addr[i] == '0' && addr[i + 1] >= '0' && addr[i + 1] <= '9') leading_zero = true;
    }
    return fail(fmt::format(
        "ParseAddr(\"{}\"): {}", addr,
        leading_zero ? "IPv4 field has octet with leading zero" : "unable to parse IP"));
  }
  std::string_view bits_text = text.substr(slash + 1);
  std::optional<int64_t> bits = atoi(bits_text);
  if (!bits) return fail(fmt::format("bad bits after slash: \"{}\"", bits_text));
  if (*bits < 0 || *bits > 32) return fail("prefix length out of range");
  return {};
}

std::optional<IPv4Prefix> ParseIPv4Prefix(std::string_view text) {
  if (!PrefixError(text).empty()) return std::nullopt;
  size_t slash = text.rfind('/');
  // Both dereferences rely on PrefixError having accepted these same two parts, split at the last
  // slash.
  return IPv4Prefix{*ParseIPv4(text.substr(0, slash)),
                    static_cast<int>(*atoi(text.substr(slash + 1)))};
}

std::optional<int> MaskLength(const IPv4& mask) {
  uint32_t value = mask.Value();
  int bits = 0;
  while (bits < 32 && (value & (uint32_t{1} << (31 - bits))) != 0) ++bits;
  if (maskBits(bits) != value) return std::nullopt;
  return bits;
}

std::string MaskOf(int bits) { return fromValue(maskBits(bits)).String(); }

}  // namespace pelmor::nic
