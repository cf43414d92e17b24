// IPv4 addresses and prefixes as the host networking code reads and writes them: dotted text
// parsed strictly (four decimal bytes, no leading zeros), "address/length" with the host's own
// address kept.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor::nic {

struct IPv4 {
  std::array<uint8_t, 4> bytes{};

  bool Unspecified() const { return bytes == std::array<uint8_t, 4>{}; }
  bool LinkLocal() const { return bytes[0] == 169 && bytes[1] == 254; }
  uint32_t Value() const;  // host byte order
  std::string String() const;
  friend bool operator==(const IPv4&, const IPv4&) = default;
};

// An address with a prefix length; the address keeps its host bits.
struct IPv4Prefix {
  IPv4 addr;
  int bits = 0;

  bool Contains(const IPv4& ip) const;
  // The address with its host bits cleared.
  IPv4 Masked() const;
  std::string String() const;  // "192.168.1.20/24"
  friend bool operator==(const IPv4Prefix&, const IPv4Prefix&) = default;
};

std::optional<IPv4> ParseIPv4(std::string_view text);
// "a.b.c.d/n" with n from 0 to 32 (a sign and leading zeros allowed in n, as Go's netip has it).
std::optional<IPv4Prefix> ParseIPv4Prefix(std::string_view text);
// Why ParseIPv4Prefix refuses `text`, in the words of Go's netip.ParsePrefix
// (`netip.ParsePrefix("10.0.0.1"): no '/'`); "" when it does not.
std::string PrefixError(std::string_view text);
// The prefix of a contiguous netmask's length, as a mask given in bytes; nullopt when the mask is
// not a run of leading ones.
std::optional<int> MaskLength(const IPv4& mask);
// "255.255.255.0" for 24; lengths outside 0..32 are clamped.
std::string MaskOf(int bits);

}  // namespace pelmor::nic
