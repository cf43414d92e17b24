// The DHCP client over its Linux sockets against dnsmasq as the household's router, in a pretend
// LAN: each test builds the namespaces, starts dnsmasq as it needs it, then runs again inside the
// PC's namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "agent/nic/dhcp.h"
#include "agent/nic/dhcp_conn.h"
#include "agent/nic/fingerprint.h"
#include "agent/nic/linux_inventory.h"
#include "base/process.h"
#include "base/strings.h"
#include "testing/dnsmasq.h"
#include "testing/peer.h"
#include "testing/pretend_lan_fixture.h"

namespace pelmor::nic {
namespace {

using namespace std::chrono_literals;

const std::string kMAC("\x52\x54\x00\x1a\x2b\x3c", 6);

base::Context bg() { return base::Context::Background(); }

class DHCPNetns : public testing::PretendLanTest {
 protected:
  DHCPNetns() : PretendLanTest("pdhcp", "PELMOR_DHCP_NETNS_INSIDE") {}

  void TearDown() override {
    server_.reset();
    PretendLanTest::TearDown();
  }

  // dnsmasq as the LAN's router, with `extra` options.
  void startServer(std::vector<std::string> extra = {}) {
    server_.emplace(lan_->Lan(), extra);
    ASSERT_TRUE(server_->Made()) << server_->Made().error().message();
  }

  std::string serverLog() { return server_ ? server_->Log() : std::string(); }

  void runInside() {
    PretendLanTest::runInside("1", [this] { return "\ndnsmasq:\n" + serverLog(); });
  }

  std::optional<testing::Dnsmasq> server_;
};

// The PC's side: the client on the bridge, which holds the host's LAN address.
struct Pc {
  LinuxInventory platform{{.hardware_kinds = {"veth"}}};
  Inventory inventory{platform};
  DHCPClient client{.dev = kBridgeName,
                    .chaddr = kMAC,
                    .hostname = "pelmor-1a2b3c",
                    .open = LinuxDHCPOpener(inventory),
                    .timing = {.tries = 5, .wait = 4s}};
};

TEST_F(DHCPNetns, LeasesConfirmsAndIsRefusedAnotherAddress) {
  if (!inside()) {
    startServer({"--no-ping"});
    runInside();
    EXPECT_NE(serverLog().find("pelmor-1a2b3c"), std::string::npos) << serverLog();
    return;
  }
  Pc pc;
  base::Result<DHCPLease> offer = pc.client.Discover(bg(), IPv4{});
  ASSERT_TRUE(offer) << offer.error().message();
  EXPECT_EQ(offer->addr.bits, 15);
  EXPECT_EQ(offer->server->String(), "198.18.0.1");
  base::Result<DHCPLease> ack = pc.client.Request(bg(), *offer);
  ASSERT_TRUE(ack) << ack.error().message();
  EXPECT_EQ(ack->addr, offer->addr);
  EXPECT_EQ(ack->time, 1h);
  EXPECT_EQ(ack->t1, 30min);

  base::Result<DHCPLease> kept = pc.client.Reboot(bg(), ack->addr.addr);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->addr, ack->addr);

  IPv4 other = ack->addr.addr;
  other.bytes[3] = other.bytes[3] == 200 ? 201 : 200;
  base::Result<DHCPLease> refused = pc.client.Reboot(bg(), other);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrNAK)) << refused.error().message();

  // No address on the adapter at first: nothing is sent; once it appears, the next try binds
  // afresh and is answered.
  int reads = 0;
  DHCPClient late = pc.client;
  late.timing.wait = 200ms;
  late.open = linuxDHCPOpener([&](const std::string& dev) {
    return ++reads <= 2 ? std::string() : LANAddr(pc.inventory, dev);
  });
  base::Result<DHCPLease> appeared = late.Discover(bg(), IPv4{});
  ASSERT_TRUE(appeared) << appeared.error().message();
  EXPECT_GE(reads, 3);

  // Side-by-side figures for the note (not a check): one lease, ours and busybox's udhcpc with a
  // script that does nothing, twenty of each, medians.
  auto median = [](auto run) {
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
      const auto began = std::chrono::steady_clock::now();
      if (!run()) return -1.0;
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
              .count());
    }
    std::sort(ms.begin(), ms.end());
    return (ms[9] + ms[10]) / 2;
  };
  const double ours = median([&] {
    base::Result<DHCPLease> o = pc.client.Discover(bg(), IPv4{});
    return o && pc.client.Request(bg(), *o).has_value();
  });
  double theirs = -1;
  if (base::LookPath("busybox")) {
    theirs = median([] {
      return base::Run(bg(),
                       {"busybox", "udhcpc", "-n", "-q", "-i", "pelmorbridge", "-s", "/bin/true"})
          .ok();
    });
  }
  std::cout << "bench: one lease (Discover, Request), median of 20: " << ours
            << " ms; udhcpc -n -q: " << theirs << " ms\n";
}

TEST_F(DHCPNetns, NoServerAndABusyPort) {
  if (!inside()) return runInside();
  Pc pc;
  pc.client.timing.wait = 100ms;
  base::Result<DHCPLease> none = pc.client.Discover(bg(), IPv4{});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrNoAnswer)) << none.error().message();

  // The machine's own DHCP client holds port 68 without sharing it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(68);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  base::Result<DHCPLease> busy = pc.client.Discover(bg(), IPv4{});
  ::close(fd);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "nic: dhcp socket on 0.0.0.0:68: bind: address already in use");
}

}  // namespace
}  // namespace pelmor::nic
