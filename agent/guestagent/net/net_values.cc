/*
 * Decides whether a text has the exact shape of an interface name, address, prefix, pod pool or
 * MAC. The checks are pure functions without shared state, and the pool check builds on the prefix
 * check, which builds on the address check.
 */
#include "agent/guestagent/net/net_values.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace pelmor::guestagent::internal {

namespace {

// Taking the byte as unsigned keeps values from 0x80 up out of the first range; as signed char
// they would be negative and count as control characters.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

bool validInterfaceName(std::string_view name) {
  // The kernel's own limit is IFNAMSIZ (16) with the terminating zero.
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '/' || c == ':' || c == ' ' || isControl(c);
  });
}

bool validIPv4(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  in_addr address{};
  return ::inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

bool validIPv4Prefix(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos || !validIPv4(text.substr(0, slash))) return false;
  std::string_view prefix = text.substr(slash + 1);
  // "0" passes, but "05" and "024" do not, so each length has one spelling.
  if (prefix.empty() || prefix.size() > 2 || (prefix.size() == 2 && prefix[0] == '0')) return false;
  if (!std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoi(std::string(prefix)) <= 32;
}

bool validPodPool(std::string_view text) {
  return std::count(text.begin(), text.end(), '.') == 2 &&
         validIPv4Prefix(std::string(text) + ".0/24");
}

bool validMAC(std::string_view text) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Colons belong at indexes 2, 5, 8, 11 and 14.
    bool ok = i % 3 == 2 ? text[i] == ':' : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
    if (!ok) return false;
  }
  return true;
}

bool withoutControl(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return isControl(static_cast<unsigned char>(c)); });
}

}  // namespace pelmor::guestagent::internal
