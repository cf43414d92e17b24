#include "reverse-proxy/mdns_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "base/unique_fd.h"

namespace pelmor::reverseproxy {
namespace {

sockaddr_storage addressOf(const char* text) {
  sockaddr_storage out{};
  if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&out)->sin_addr) == 1) {
    out.ss_family = AF_INET;
  } else if (inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&out)->sin6_addr) == 1) {
    out.ss_family = AF_INET6;
  }
  return out;
}

// Whether loopback holds ::1 here (a machine without IPv6 has none).
bool loopbackV6() {
  base::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_storage at = addressOf("::1");
  return fd.valid() &&
         ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof(sockaddr_in6)) == 0;
}

// Against the loopback interface, which holds 127.0.0.1/8 and ::1/128.
TEST(MdnsSocketTest, OnLinkByThePrefixesOfTheReceivingInterface) {
  const unsigned lo = InterfaceIndex("lo");
  ASSERT_NE(lo, 0u);
  struct Case {
    const char* from;
    unsigned ifindex;
    bool on_link;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", lo, true},      {"127.200.3.4", lo, true},  // within the /8
      {"128.0.0.1", lo, false},                                 // just past it
      {"192.0.2.7", lo, false},     {"2001:db8::1", lo, false},
      {"fe80::1234", lo, true},  // link-local, whatever the interface holds
      {"169.254.10.20", lo, true},  {"127.0.0.1", 0, false},  // no interface
      {"127.0.0.1", 999999, false},                           // one that does not exist
  };
  if (loopbackV6()) {
    cases.push_back({"::1", lo, true});
    cases.push_back({"::2", lo, false});  // a /128 holds one address
  }
  for (const Case& c : cases) {
    EXPECT_EQ(OnLink(addressOf(c.from), c.ifindex), c.on_link) << c.from << " " << c.ifindex;
  }
}

}  // namespace
}  // namespace pelmor::reverseproxy
