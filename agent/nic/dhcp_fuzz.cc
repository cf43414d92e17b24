// The DHCP reply parser on arbitrary bytes: no crash, and a datagram that parses keeps the
// exchange's identity and a prefix length the mask allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/nic/dhcp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmor::nic;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view chaddr("\x52\x54\x00\x1a\x2b\x3c", 6);
  // The transaction id is taken from the input itself, so that mutations reach the options.
  uint32_t xid = 0;
  for (size_t i = 4; i < 8 && i < size; ++i) xid = (xid << 8) | data[i];
  std::optional<ParsedDHCP> got = parseDHCP(in, xid, chaddr);
  if (!got) return 0;
  if (size < 240 || data[0] != 2 || got->lease.addr.bits < 0 || got->lease.addr.bits > 32 ||
      got->lease.time.count() < 0 || got->lease.t1.count() < 0) {
    std::abort();
  }
  return 0;
}
