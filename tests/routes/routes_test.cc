// The route operations against iproute2 in a network namespace of the test's own: a veth pair
// stands for the witness link (the guest's end is the peer), a tap for a device that is down.
#include "agent/platform/routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/process.h"
#include "base/runner.h"
#include "testing/peer.h"

namespace pelmor::platform {
namespace {

// Runs Routes against a real kernel: the commands it issues go through a runner that points `ip`
// at a namespace owned by the test. The fixture builds that namespace with its links and address
// before each test and deletes it afterwards, so no route carries over from one test to the next.
// Tests change state through Routes, then read it back through its own queries or the text of `ip
// ... show`. Failure cases compare error text that includes ip's wording, so they depend on
// iproute2's messages.
base::Context bg() { return base::Context::Background(); }

// Runs `ip` inside the namespace, every other command as it stands.
class NamespaceRunner final : public base::CommandRunner {
 public:
  explicit NamespaceRunner(std::string ns) : ns_(std::move(ns)) {}
  base::RunResult Run(const base::Context& ctx, std::vector<std::string> argv,
                      base::RunOptions options = {}) override {
    // `-n` is a global option and must come before the object: `ip route show` becomes `ip -n <ns>
    // route show`.
    if (!argv.empty() && argv[0] == "ip") argv.insert(argv.begin() + 1, {"-n", ns_});
    return base::Run(ctx, std::move(argv), std::move(options));
  }

 private:
  std::string ns_;
};

class RoutesNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) PELMOR_SKIP_WITHOUT_PEER("network namespaces need root");
    if (!base::LookPath("ip")) PELMOR_SKIP_WITHOUT_PEER("iproute2 (ip) is not installed");
    // Goes past runner_, since `ip -n` would fail on a namespace that does not exist yet.
    base::Result<std::string> made = base::RunChecked(bg(), {"ip", "netns", "add", ns_});
    if (!made)
      PELMOR_SKIP_WITHOUT_PEER("cannot make a network namespace: " << made.error().message());
    // gtest calls TearDown even when SetUp ends early; the flag keeps it from deleting a namespace
    // that was not made.
    made_ = true;
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"link", "add", "wit0", "type", "veth", "peer", "name", "guest0"},
             {"link", "set", "wit0", "address", "52:54:00:12:34:56"},
             {"link", "set", "wit0", "up"},
             {"link", "set", "guest0", "up"},
             {"addr", "add", "10.77.3.1/30", "dev", "wit0"},
             {"tuntap", "add", "tap9", "mode", "tap"},
         }) {
      std::vector<std::string> argv{"ip"};
      argv.insert(argv.end(), step.begin(), step.end());
      base::Result<std::string> ok = runner_.RunChecked(bg(), argv);
      ASSERT_TRUE(ok) << ok.error().message();
    }
  }
  void TearDown() override {
    // Deleting the namespace takes its links, addresses and routes along.
    if (made_) (void)base::RunChecked(bg(), {"ip", "netns", "del", ns_});
  }

  // Returns a value, so it cannot use ASSERT; a failed command marks the test failed and yields an
  // empty string.
  std::string ipOut(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    base::Result<std::string> out = runner_.RunChecked(bg(), args);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : "";
  }

  // The pid keeps parallel processes apart. Tests within one process share the name, which works
  // because each deletes its namespace before the next begins.
  std::string ns_ = "pelmor-routes-" + std::to_string(getpid());
  bool made_ = false;
  // Must stay below ns_ and above routes_: members are initialised in declaration order.
  NamespaceRunner runner_{ns_};
  Routes routes_{runner_};
  const NodeRoute node_{"10.77.3.2", "wit0", "10.77.3.1", "52:54:00:6b:86:cc"};
};

TEST_F(RoutesNetns, NodeRouteSetPresentAndReplaced) {
  EXPECT_FALSE(routes_.NodeRoutePresent(bg(), node_));
  base::Status set = routes_.SetNodeRoute(bg(), node_);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_TRUE(routes_.NodeRoutePresent(bg(), node_));
  // The space before the newline is ip's own and part of the exact match.
  EXPECT_EQ(ipOut({"neigh", "show", "10.77.3.2", "dev", "wit0"}),
            "10.77.3.2 lladdr 52:54:00:6b:86:cc PERMANENT \n");
  EXPECT_EQ(ipOut({"route", "show", "10.77.3.2/32"}),
            "10.77.3.2 dev wit0 scope link src 10.77.3.1 \n");
  // Setting it again replaces rather than fails; a changed guest address is noticed.
  ASSERT_TRUE(routes_.SetNodeRoute(bg(), node_));
  NodeRoute other = node_;
  other.lladdr = "52:54:00:00:00:01";
  // Only the link address differs, so a false here shows that the neighbour entry is compared, not
  // just the route.
  EXPECT_FALSE(routes_.NodeRoutePresent(bg(), other));
  ASSERT_TRUE(routes_.SetNodeRoute(bg(), other));
  EXPECT_TRUE(routes_.NodeRoutePresent(bg(), other));
  EXPECT_FALSE(routes_.NodeRoutePresent(bg(), node_));
}

TEST_F(RoutesNetns, NodeRouteFailures) {
  NodeRoute bad_src = node_;
  bad_src.src = "10.99.0.1";  // not an address of this host
  base::Status got = routes_.SetNodeRoute(bg(), bad_src);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "platform: ip route replace 10.77.3.2/32 dev wit0 src 10.99.0.1: exit status 2: "
            "Error: Invalid prefsrc address.");
  NodeRoute no_dev = node_;
  no_dev.dev = "nosuch0";
  got = routes_.SetNodeRoute(bg(), no_dev);
  ASSERT_FALSE(got);
  // The neighbour command is the one that fails, so it runs before the route command.
  EXPECT_EQ(got.error().message(),
            "platform: ip neigh replace 10.77.3.2 lladdr 52:54:00:6b:86:cc dev nosuch0 nud "
            "permanent: exit status 1: Cannot find device \"nosuch0\"");
  EXPECT_FALSE(routes_.NodeRoutePresent(bg(), no_dev));
}

TEST_F(RoutesNetns, VIPRouteSetPresentCleared) {
  ASSERT_TRUE(routes_.SetNodeRoute(bg(), node_));
  const VIPRoute vip{"192.168.50.7", "10.77.3.2", "wit0", "10.77.3.1"};
  EXPECT_FALSE(routes_.VIPRoutePresent(bg(), vip.addr, vip.dev, vip.via));
  base::Status set = routes_.SetVIPRoute(bg(), vip);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_TRUE(routes_.VIPRoutePresent(bg(), vip.addr, vip.dev, vip.via));
  // Gateway and device are varied one at a time, so each must match by itself.
  EXPECT_FALSE(routes_.VIPRoutePresent(bg(), vip.addr, vip.dev, "10.77.3.3"));
  EXPECT_FALSE(routes_.VIPRoutePresent(bg(), vip.addr, "tap9", vip.via));
  EXPECT_EQ(ipOut({"route", "show", "192.168.50.7/32"}),
            "192.168.50.7 via 10.77.3.2 dev wit0 src 10.77.3.1 \n");

  ASSERT_TRUE(routes_.ClearVIPRoute(bg(), vip.addr, vip.dev));
  EXPECT_FALSE(routes_.VIPRoutePresent(bg(), vip.addr, vip.dev, vip.via));
  // Gone already: still fine.
  base::Status again = routes_.ClearVIPRoute(bg(), vip.addr, vip.dev);
  EXPECT_TRUE(again) << again.error().message();
  // An absent route counts as cleared, but an absent device is still an error.
  base::Status no_dev = routes_.ClearVIPRoute(bg(), vip.addr, "nosuch0");
  ASSERT_FALSE(no_dev);
  EXPECT_EQ(no_dev.error().message(),
            "platform: ip route del 192.168.50.7: exit status 1: Cannot find device \"nosuch0\"");

  VIPRoute unreachable = vip;
  unreachable.via = "10.200.0.1";  // not on the link
  base::Status got = routes_.SetVIPRoute(bg(), unreachable);
  ASSERT_FALSE(got);
  // rfind from position 0 can match only at the start, so 0 means the message has this prefix; the
  // kernel's wording after it is left open.
  EXPECT_EQ(
      got.error().message().rfind("platform: ip route replace 192.168.50.7: exit status 2: ", 0),
      0u)
      << got.error().message();
}

TEST_F(RoutesNetns, LinkMAC) {
  auto mac = routes_.LinkMAC(bg(), "wit0");
  ASSERT_TRUE(mac) << mac.error().message();
  EXPECT_EQ(*mac, "52:54:00:12:34:56");
  auto tap = routes_.LinkMAC(bg(), "tap9");
  ASSERT_TRUE(tap) << tap.error().message();
  // The kernel picks the tap's address, so only its form is checked: six pairs of digits and five
  // colons make 17.
  EXPECT_EQ(tap->size(), 17u);
  // Loopback exists in every namespace but has no Ethernet address, so the query fails and quotes
  // ip's output.
  auto lo = routes_.LinkMAC(bg(), "lo");
  ASSERT_FALSE(lo);
  EXPECT_EQ(lo.error().message().rfind("platform: no link address on lo (\"1: lo: <LOOPBACK", 0),
            0u)
      << lo.error().message();
  auto missing = routes_.LinkMAC(bg(), "nosuch0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "platform: ip link show nosuch0: exit status 1: Device \"nosuch0\" does not exist.");
}

}  // namespace
}  // namespace pelmor::platform
