// The card on real links: a PC namespace whose one veth reaches a LAN namespace where the router
// answers ARP. AddressAnswers asks from inside the PC's namespace (on a thread that entered it);
// pelmor-agent -report-card runs there under `ip netns exec`, with the device named or not.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "agent/reportcard/readers.h"
#include "base/process.h"
#include "base/unique_fd.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

base::Context bg() { return base::Context::Background(); }

class ReportCardNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) PELMOR_SKIP_WITHOUT_PEER("network namespaces need root");
    if (!base::LookPath("ip")) PELMOR_SKIP_WITHOUT_PEER("the ip tool");
    const std::string id = std::to_string(::getpid());
    pc_ = "pcard-pc-" + id;
    lan_ = "pcard-lan-" + id;
    if (!ip({"netns", "add", pc_})) {
      pc_.clear();
      PELMOR_SKIP_WITHOUT_PEER("cannot make a network namespace");
    }
    ASSERT_TRUE(ip({"netns", "add", lan_}));
    ASSERT_TRUE(ip({"link", "add", "name", "eth0", "netns", pc_, "type", "veth", "peer", "name",
                    "p0", "netns", lan_}));
    ASSERT_TRUE(ip({"-n", lan_, "addr", "add", "192.168.77.1/24", "dev", "p0"}));
    ASSERT_TRUE(ip({"-n", lan_, "link", "set", "p0", "up"}));
    ASSERT_TRUE(ip({"-n", pc_, "addr", "add", "192.168.77.20/24", "dev", "eth0"}));
    ASSERT_TRUE(ip({"-n", pc_, "link", "set", "eth0", "up"}));
    ASSERT_TRUE(ip({"-n", pc_, "route", "add", "default", "via", "192.168.77.1", "dev", "eth0"}));
  }

  void TearDown() override {
    if (!lan_.empty()) (void)ip({"netns", "del", lan_});
    if (!pc_.empty()) (void)ip({"netns", "del", pc_});
  }

  // Runs `work` on a thread inside the PC's namespace.
  void insidePC(const std::function<void()>& work) {
    std::thread inside([&] {
      base::UniqueFd ns(::open(("/run/netns/" + pc_).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(ns.valid());
      ASSERT_EQ(::setns(ns.get(), CLONE_NEWNET), 0) << errno;
      work();
    });
    inside.join();
  }

  // pelmor-agent -report-card in the PC's namespace with these variables.
  base::RunResult card(std::vector<std::pair<std::string, std::string>> env) {
    base::RunOptions options;
    options.output = base::OutputMode::kSeparate;
    options.env = std::move(env);
    options.env.emplace_back("PELMOR_DATA_DIR", dir_.Path("data"));
    return base::Run(bg(), {"ip", "netns", "exec", pc_, PELMOR_AGENT_BINARY, "-report-card"},
                     options);
  }

  static bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    base::Result<std::string> out = base::RunChecked(bg(), args);
    EXPECT_TRUE(out) << out.error().message();
    return out.has_value();
  }

  testing::TempDir dir_;
  std::string pc_, lan_;
};

TEST_F(ReportCardNetns, AddressAnswersForTheRouterAndNotForAFreeAddress) {
  insidePC([] {
    EXPECT_TRUE(reportcard::AddressAnswers(bg(), "192.168.77.1/24"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(reportcard::AddressAnswers(bg(), "192.168.77.50/24"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
    // Not on any of the PC's networks, not IPv4, or no prefix: nothing is asked.
    EXPECT_FALSE(reportcard::AddressAnswers(bg(), "10.200.0.1/24"));
    EXPECT_FALSE(reportcard::AddressAnswers(bg(), "fd00::1/64"));
    EXPECT_FALSE(reportcard::AddressAnswers(bg(), "192.168.77.1"));
  });
}

TEST_F(ReportCardNetns, TheCardOnTheNamedDevice) {
  const auto start = std::chrono::steady_clock::now();
  base::RunResult free = card({{"PELMOR_NIC", "eth0"}, {"VIP_ADDR", "192.168.77.50/24"}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(free.exit.code, 0) << free.output << free.error_output;
  EXPECT_THAT(free.output, HasSubstr("[PASS  ] network   eth0 (named by PELMOR_NIC)\n"));
  EXPECT_THAT(free.output,
              HasSubstr("[PASS  ] vip       service address 192.168.77.50 is on this machine's LAN "
                        "(192.168.77.0/24), and nothing answered for it\n"));
  EXPECT_THAT(free.output, HasSubstr("\nresult: this machine can run pelmor.\n"));
  // The ARP request waits a second for the free address; nothing else should take long.
  EXPECT_LT(took, std::chrono::seconds(5));
  std::cerr << "card with an unanswered service address: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

  base::RunResult taken = card({{"PELMOR_NIC", "eth0"}, {"VIP_ADDR", "192.168.77.1/24"}});
  EXPECT_EQ(taken.exit.code, 1);
  EXPECT_THAT(taken.output,
              HasSubstr("[REFUSE] vip       the service address 192.168.77.1 is already in use on "
                        "this LAN (something answered for it)\n"));
  EXPECT_THAT(taken.output,
              HasSubstr("\nresult: REFUSED -- fix the REFUSE items above, then re-run.\n"));
}

TEST_F(ReportCardNetns, AnUnknownOrMissingDeviceRefusesTheNetworkRow) {
  base::RunResult unknown = card({{"PELMOR_NIC", "eth9"}, {"VIP_ADDR", "192.168.77.50/24"}});
  EXPECT_EQ(unknown.exit.code, 1);
  EXPECT_THAT(unknown.output,
              HasSubstr("[REFUSE] network   eth9 (named by PELMOR_NIC)\n"
                        "           -> PELMOR_NIC names eth9, which this machine does not have. "
                        "Name the device yourself with PELMOR_NIC -- this machine has: eth0\n"));
  // No device, no own address: no service-address row.
  EXPECT_THAT(unknown.output, Not(HasSubstr("] vip ")));

  // A veth is no hardware adapter, so its default route names no device.
  base::RunResult unnamed = card({});
  EXPECT_EQ(unnamed.exit.code, 1);
  EXPECT_THAT(unnamed.output,
              HasSubstr("[REFUSE] network   no default route, so no device can be identified as "
                        "the one on your network\n"));
}

}  // namespace
}  // namespace pelmor
