// The DNS codec on hostile datagrams: parsing never fails loudly, and whatever parses encodes and
// reads back to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "reverse-proxy/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmor::reverseproxy;
  auto parsed = ParseDnsMessage({reinterpret_cast<const char*>(data), size});
  if (!parsed) return 0;
  auto wire = EncodeDnsMessage(*parsed);
  if (!wire) std::abort();  // every parsed message fits the wire again
  auto again = ParseDnsMessage(*wire);
  if (!again) std::abort();
  // An empty TXT reads back as one empty string, so compare the second round trip.
  auto wire2 = EncodeDnsMessage(*again);
  if (!wire2 || *wire2 != EncodeDnsMessage(*ParseDnsMessage(*wire2)).value()) std::abort();
  if (again->questions != parsed->questions || again->id != parsed->id) std::abort();
  return 0;
}
