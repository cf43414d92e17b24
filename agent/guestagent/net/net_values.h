// Checks of the values that the network verbs hand to `ip` and write into env files, so that none
// can read as an option, add a key with a line feed, or name another file.
#pragma once

#include <string_view>

namespace pelmor::guestagent::internal {

// A Linux interface name: 1 to 15 bytes, no slash, colon, white space or control character, and
// neither "." nor "..".
bool validInterfaceName(std::string_view name);
// A dotted IPv4 address without a prefix, as inet_pton reads it (four decimal parts, no leading
// zeros).
bool validIPv4(std::string_view text);
// An IPv4 address, a slash and a decimal prefix length of 0 to 32.
bool validIPv4Prefix(std::string_view text);
// A pod pool as the host draws it: the first three octets of a /24, "10.12.34".
bool validPodPool(std::string_view text);
// A MAC address as `ip` takes it: six pairs of hexadecimal digits joined by colons.
bool validMAC(std::string_view text);
// Text without control characters (bytes below 0x20, and 0x7f).
bool withoutControl(std::string_view text);

}  // namespace pelmor::guestagent::internal
