// The flock's service address on the system image, as scripts/run runs the agent: in the PC's
// namespace of a pretend household LAN whose router is dnsmasq, the guest's system link a tap in
// "Pelmor bridge". One boot proves the lease under the flock's MAC, its record, the guest's
// address unit answering on the LAN, and the guest's link following the bridge member's carrier:
// down within a second, and on return a renewal at once and the guest's announcement.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/machine/guest_spec.h"
#include "base/context.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "shared/api/submit.h"
#include "testing/dnsmasq.h"
#include "testing/host/serving_fixture.h"
#include "testing/peer.h"
#include "testing/platform/agent_process.h"
#include "testing/platform/debug_shell.h"
#include "testing/pretend_lan.h"
#include "testing/temp_dir.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using base::Context;
using Clock = std::chrono::steady_clock;

constexpr char kNode[] = "pelmor-node-vip001";

int64_t Millis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string Output(std::vector<std::string> argv) {
  return base::Run(Context::Background(), std::move(argv)).output;
}

// A packet socket on `dev` of the network namespace `ns`: made on a thread that entered it, so
// that it belongs to that namespace's kernel.
base::UniqueFd PacketSocketIn(const std::string& ns, const std::string& dev) {
  base::UniqueFd fd;
  std::jthread([&] {
    base::UniqueFd netns(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!netns.valid() || ::setns(netns.get(), CLONE_NEWNET) != 0) return;
    base::UniqueFd s(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
    sockaddr_ll sa{};
    sa.sll_family = AF_PACKET;
    sa.sll_protocol = htons(ETH_P_ALL);
    sa.sll_ifindex = static_cast<int>(::if_nametoindex(dev.c_str()));
    if (s.valid() && sa.sll_ifindex != 0 &&
        ::bind(s.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
      fd = std::move(s);
    }
  }).join();
  return fd;
}

bool SameMAC(const unsigned char* bytes, const std::string& mac) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", bytes[0], bytes[1], bytes[2],
                     bytes[3], bytes[4], bytes[5]) == mac;
}

// Self-announcements (RARP frames) from `mac` read off `fd` until `want` have come or `within`
// has passed.
int Announcements(const base::UniqueFd& fd, const std::string& mac, int want,
                  base::Duration within) {
  int seen = 0;
  const auto deadline = Clock::now() + within;
  while (seen < want) {
    const int64_t left = Millis(deadline - Clock::now());
    if (left <= 0) break;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    unsigned char frame[2048];
    const ssize_t n = ::recv(fd.get(), frame, sizeof frame, 0);
    if (n >= 14 && SameMAC(frame + 6, mac) && frame[12] == 0x80 && frame[13] == 0x35) ++seen;
  }
  return seen;
}

class VipLeaseImageTest : public testing::ServingFixture {
 protected:
  static void SetUpTestSuite() { PrepareImage(PELMOR_AGENT_BINARY, PELMOR_GUEST_AGENT_BINARY); }

  void SetUp() override {
    ServingFixture::SetUp();
    if (!NodeReady()) return;
    if (!base::LookPath("dnsmasq") || !base::LookPath("ping") || !base::LookPath("bridge")) {
      PELMOR_SKIP_WITHOUT_PEER("dnsmasq, ping and iproute2's bridge are needed");
    }
  }

  // How long until `text` has appeared `times` times, polled finely; `within` when it did not.
  base::Duration TimeUntil(std::string_view text, size_t times, Clock::time_point since,
                           base::Duration within) const {
    while (Clock::now() - since < within) {
      if (Count(text) >= times) return Clock::now() - since;
      std::this_thread::sleep_for(10ms);
    }
    return within;
  }
};

TEST_F(VipLeaseImageTest, LeasedUnderTheFlocksMACAnsweredAndFollowingTheMember) {
  testing::PretendLan lan("pvip" + std::to_string(::getpid()), /*dhcp=*/false);
  ASSERT_TRUE(lan.Made()) << lan.Made().error().message();
  testing::Dnsmasq router(lan.Lan(), {"--no-ping", "--dhcp-option=option:router,198.18.0.1"});
  ASSERT_TRUE(router.Made()) << router.Made().error().message();

  EnvVars env = ServingEnvFor(kNode, "vip-flock");
  for (auto& [key, value] : env) {
    if (key == "SYSTEM_TAP") value = "Pelmor guest link";
    if (key == "SYSTEM_DEV") value = "eth1";
    if (key == "VIP_DEV") value = "eth2";
  }
  // A loaded machine boots a TCG guest slowly; the network is what this test looks at.
  env.emplace_back("BRINGUP_BUDGET", "15m");
  auto agent = StartAgent(env, {testing::PretendLanScript(), "exec", lan.Name()});

  // A fresh bring-up leases under the flock's MAC and its host name, and records the lease.
  const std::string svc_mac = host::internal::deriveMAC(kNode, "svc");
  const std::string sys_mac = host::internal::deriveMAC(kNode, "sys");
  const std::string hostname = "pelmor-" + base::Join(base::Split(svc_mac.substr(9), ":"), "");
  ASSERT_TRUE(WaitFor("under the flock's MAC", 600s)) << "no lease";
  std::smatch leased;
  const std::string log = Log();
  ASSERT_TRUE(std::regex_search(
      log, leased,
      std::regex(R"(vip lease: (198\.18\.1\.\d+)/15 from 198\.18\.0\.1 for 1h0m0s, under the )"
                 R"(flock's MAC)")))
      << log;
  const std::string addr = leased[1];
  EXPECT_THAT(router.Log(),
              ::testing::HasSubstr(fmt::format("DHCPACK(lan0) {} {} {}", addr, svc_mac, hostname)));
  const std::string record_path = dir_.Path("data/state/vip-lease.json");
  const std::string record = base::ReadFile(record_path).value_or("");
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d))";
  EXPECT_TRUE(std::regex_match(record, std::regex(R"(\{"addr":")" + addr + R"(/15","renew":")" +
                                                  stamp + R"(","until":")" + stamp + R"("\})")))
      << record;
  struct stat st {};
  ASSERT_EQ(::stat(record_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(WaitFor("CONVERGED node=pelmor-node-vip001 role=anchor", 900s)) << "no CONVERGED";

  // The guest's address unit holds the address on the service device; the LAN reaches it.
  bool answered = false;
  for (auto until = Clock::now() + 120s; !answered && Clock::now() < until;) {
    answered = base::Run(Context::Background(),
                         {"ip", "netns", "exec", lan.Lan(), "ping", "-c", "1", "-W", "1", addr})
                   .ok();
  }
  EXPECT_TRUE(answered) << addr << " does not answer a ping from the LAN";
  testing::DebugShell shell(dir_.Path("data/run/qmp/guest.sock"));
  auto guest = [&](const std::string& command) {
    return shell.Text(120s, command);
  };
  EXPECT_EQ(guest("cat /sys/class/net/eth1/address /sys/class/net/eth2/address; "
                  "ip -o -4 addr show dev eth2 scope global | awk '{print $4}'"),
            fmt::format("{}\n{}\n{}/15", sys_mac, svc_mac, addr));
  // The LAN knows the service address by the flock's MAC alone, not by the node's own.
  EXPECT_THAT(Output({"ip", "-n", lan.Lan(), "neigh", "show", addr}),
              ::testing::HasSubstr("lladdr " + svc_mac + " "));

  // The member's peer on the LAN goes down: the guest's link follows within a second, by the
  // change notice rather than the network check.
  const std::string down_line =
      "network: eth0 has no carrier; the guest's link is down with it, so Windows sees the "
      "bridge down";
  const std::string up_line = "network: eth0 has its carrier back; the guest's link is up again";
  ASSERT_EQ(Count(down_line), 0u);
  const auto unplugged = Clock::now();
  ASSERT_TRUE(
      base::Run(Context::Background(), {"ip", "-n", lan.Lan(), "link", "set", "pc0", "down"}).ok());
  const base::Duration followed = TimeUntil(down_line, 1, unplugged, 10s);
  std::cout << "bench: carrier loss to the guest's link down, through the agent: "
            << Millis(followed) << " ms\n";
  EXPECT_LT(followed, 1s);
  EXPECT_EQ(guest("cat /sys/class/net/eth1/carrier"), "0");
  // The LAN's bridge forgets the guest's MACs with the port.
  EXPECT_THAT(Output({"bridge", "-n", lan.Lan(), "fdb", "show", "br", "lan0"}),
              ::testing::Not(::testing::HasSubstr(sys_mac)));

  // Back: one line, a renewal at once, and the guest announces itself, so that the LAN's bridge
  // relearns both of its MACs.
  const size_t acks = testing::CountInLog(router.Log(), fmt::format("DHCPACK(lan0) {} ", addr));
  base::UniqueFd frames = PacketSocketIn(lan.Lan(), "pc0");
  ASSERT_TRUE(frames.valid());
  const auto plugged = Clock::now();
  ASSERT_TRUE(
      base::Run(Context::Background(), {"ip", "-n", lan.Lan(), "link", "set", "pc0", "up"}).ok());
  EXPECT_LT(TimeUntil(up_line, 1, plugged, 10s), 10s);
  // The lease runs for an hour: an ACK now is the renewal the return asked for.
  base::Duration renewed = 20s;
  while (Clock::now() - plugged < 20s) {
    if (testing::CountInLog(router.Log(), fmt::format("DHCPACK(lan0) {} ", addr)) > acks) {
      renewed = Clock::now() - plugged;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::cout << "bench: carrier back to the router's renewal ACK: " << Millis(renewed) << " ms\n";
  EXPECT_LT(renewed, 5s) << router.Log();
  // The frames wait in the socket: QEMU's five, no more.
  EXPECT_EQ(Announcements(frames, sys_mac, 6, 5s), 5);
  std::string fdb;
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    fdb = Output({"bridge", "-n", lan.Lan(), "fdb", "show", "dev", "pc0"});
    if (fdb.find(sys_mac) != std::string::npos && fdb.find(svc_mac) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_THAT(fdb, ::testing::AllOf(::testing::HasSubstr(sys_mac), ::testing::HasSubstr(svc_mac)));
  EXPECT_EQ(guest("cat /sys/class/net/eth1/carrier"), "1");
  EXPECT_EQ(Count(down_line), 1u);
  EXPECT_EQ(Count(up_line), 1u);
  EXPECT_EQ(Count("network: could not"), 0u);
  EXPECT_TRUE(base::Run(Context::Background(),
                        {"ip", "netns", "exec", lan.Lan(), "ping", "-c", "1", "-W", "2", addr})
                  .ok());

  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 30s);
  auto outcome =
      api::Submit(ctx, AdminSock(), api::Directive{.id = "", .kind = "stop", .payload = ""});
  cancel();
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(agent->ExitWithin(150s), 0);
  EXPECT_TRUE(GuestEndsWithin(30s));
}

}  // namespace
}  // namespace pelmor
