#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/nic/dhcp.h"
#include "agent/nic/dhcp_conn.h"
#include "base/win32_sockets.h"

namespace pelmor::nic {
namespace {

using namespace std::chrono_literals;

const std::string kChaddr("\x52\x54\x00\x1a\x2b\x3c", 6);

// A UDP socket of the test's own on `addr`, with the options a DHCP server sets.
SOCKET udp(const char* addr, uint16_t port) {
  base::win32::StartWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  const BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &at.sin_addr);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << ::WSAGetLastError();
  return s;
}

uint16_t portOf(SOCKET s) {
  sockaddr_in at{};
  int length = sizeof at;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &length);
  return ntohs(at.sin_port);
}

// A port nothing of this machine holds now, so that parallel runs do not hear each other.
uint16_t freePort() {
  SOCKET s = udp("127.0.0.1", 0);
  const uint16_t port = portOf(s);
  ::closesocket(s);
  return port;
}

// A server on loopback: every request's type byte and source port are noted, and a DISCOVER is
// answered with its own bytes made an offer of 10.0.0.9, broadcast to the client port from
// loopback (so that it stays on this machine).
class Responder {
 public:
  Responder(uint16_t server_port, uint16_t client_port)
      : listen_(udp("0.0.0.0", server_port)), answer_(udp("127.0.0.1", 0)) {
    thread_ = std::thread([this, client_port] { serve(client_port); });
  }
  ~Responder() {
    stop_ = true;
    ::closesocket(listen_);
    thread_.join();
    ::closesocket(answer_);
  }

  struct Seen {
    uint8_t type;
    uint16_t from;
  };
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve(uint16_t client_port) {
    while (!stop_) {
      std::string d(1600, '\0');
      sockaddr_in from{};
      int length = sizeof from;
      const int n = ::recvfrom(listen_, d.data(), static_cast<int>(d.size()), 0,
                               reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 243) {
        if (n == SOCKET_ERROR && ::WSAGetLastError() != WSAECONNRESET) return;
        continue;
      }
      d.resize(static_cast<size_t>(n));
      {
        std::lock_guard lock(mu_);
        seen_.push_back({static_cast<uint8_t>(d[242]), ntohs(from.sin_port)});
      }
      if (static_cast<uint8_t>(d[242]) != dhcpDiscover) continue;
      d[0] = 2;
      const char yiaddr[] = {10, 0, 0, 9};
      std::copy(std::begin(yiaddr), std::end(yiaddr), d.begin() + 16);
      d[242] = static_cast<char>(dhcpOffer);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(client_port);
      to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
      ::sendto(answer_, d.data(), static_cast<int>(d.size()), 0,
               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }

  SOCKET listen_;
  SOCKET answer_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

DHCPClient clientOn(DHCPOpener open) {
  DHCPClient c;
  c.dev = "Loopback";
  c.chaddr = kChaddr;
  c.hostname = "pelmor-1a2b3c";
  c.open = std::move(open);
  c.timing = {.tries = 5, .wait = 500ms};
  return c;
}

TEST(WinsockDHCPTest, DiscoverHearsTheOfferOfAResponderOnLoopback) {
  const uint16_t server_port = freePort(), client_port = freePort();
  Responder responder(server_port, client_port);
  DHCPClient c = clientOn(windowsDHCPOpener(
      [](const std::string& dev) {
        EXPECT_EQ(dev, "Loopback");
        return std::string("127.0.0.1");
      },
      server_port, client_port));
  base::Result<DHCPLease> offer = c.Discover(base::Context::Background(), IPv4{});
  ASSERT_TRUE(offer) << offer.error().message();
  EXPECT_EQ(offer->addr.String(), "10.0.0.9/24");
  // The decoy from the client port, then the message from a port of its own.
  const std::vector<Responder::Seen> seen = responder.seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, 255);
  EXPECT_EQ(seen[0].from, client_port);
  EXPECT_EQ(seen[1].type, dhcpDiscover);
  EXPECT_NE(seen[1].from, client_port);
}

// No address on the adapter: nothing is sent until one appears, and the next try binds to it.
TEST(WinsockDHCPTest, ALaterTryBindsOnceTheAddressAppears) {
  const uint16_t server_port = freePort(), client_port = freePort();
  Responder responder(server_port, client_port);
  std::atomic<int> asked = 0;
  DHCPClient c = clientOn(
      windowsDHCPOpener([&asked](const std::string&) { return ++asked <= 2 ? "" : "127.0.0.1"; },
                        server_port, client_port));
  c.timing.wait = 200ms;
  base::Result<DHCPLease> offer = c.Discover(base::Context::Background(), IPv4{});
  ASSERT_TRUE(offer) << offer.error().message();
  EXPECT_EQ(asked, 3);  // the open, the silent first try, the second
  EXPECT_EQ(responder.seen().size(), 2u);
}

TEST(WinsockDHCPTest, ASocketThatCannotBindIsNamed) {
  const uint16_t client_port = freePort();
  // Held exclusively, the client port cannot be shared even with reuse: Windows refuses such a
  // bind with WSAEACCES.
  SOCKET held = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  const BOOL on = TRUE;
  ::setsockopt(held, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
               sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(client_port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  DHCPOpener open =
      windowsDHCPOpener([](const std::string&) { return "127.0.0.1"; }, freePort(), client_port);
  base::Result<std::unique_ptr<dhcpConn>> conn = open(base::Context::Background(), "Loopback");
  ::closesocket(held);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "nic: dhcp socket on 127.0.0.1:" + std::to_string(client_port) +
                                        ": bind: permission denied");
  // Once the port is free, the sockets share it as the machine's DHCP client would let them.
  base::Result<std::unique_ptr<dhcpConn>> first = open(base::Context::Background(), "Loopback");
  ASSERT_TRUE(first) << first.error().message();
  base::Result<std::unique_ptr<dhcpConn>> second = open(base::Context::Background(), "Loopback");
  ASSERT_TRUE(second) << second.error().message();
  (*first)->Close();
  (*second)->Close();
}

}  // namespace
}  // namespace pelmor::nic
