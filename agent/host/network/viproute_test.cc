/*
 * Runs the router and the repair against a set of strings that stands in for the host's routes.
 * The router's operations change and query that set and note each change in a call list, so a test
 * can compare the exact order of kernel calls and log lines. A route erased from the set behind
 * the router's back plays one that vanished from the host.
 */
#include "agent/host/network/viproute.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "agent/host/machine/guest_spec.h"
#include "testing/log_capture.h"

namespace pelmor::host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The host's routes as a set of texts, changed and asked through the router's operations.
struct Kernel {
  // Holds "node <address>" and "vip <address>" entries; the device and next hop are not part of
  // them, so presence depends on the address alone.
  std::set<std::string> routes;
  std::vector<std::string> calls;
  // Makes `set_vip` fail after the call was noted, so attempts can still be counted.
  bool fail_set = false;

  // The operations capture this object, which must stay in place for as long as the router made
  // from them.
  linkKernel ops() {
    return linkKernel{
        .node_present =
            [this](const base::Context&, const platform::NodeRoute& r) {
              return routes.contains("node " + r.guest_ip);
            },
        .vip_present = [this](const base::Context&, const std::string& a, const std::string&,
                              const std::string&) { return routes.contains("vip " + a); },
        .set_node =
            [this](const base::Context&, const platform::NodeRoute& r) {
              calls.push_back("set node " + r.guest_ip + " " + r.dev + " " + r.lladdr);
              routes.insert("node " + r.guest_ip);
              return base::Status{};
            },
        .set_vip = [this](const base::Context&, const platform::VIPRoute& r) -> base::Status {
          calls.push_back("set vip " + r.addr + " via " + r.via + " src " + r.src);
          if (fail_set) return base::Fail(base::Error("platform: no"));
          routes.insert("vip " + r.addr);
          return {};
        },
        .clear_vip =
            [this](const base::Context&, const std::string& a, const std::string&) {
              calls.push_back("clear vip " + a);
              routes.erase("vip " + a);
              return base::Status{};
            },
    };
  }
};

// A complete private link: with the tap, the service device and both system addresses set, the
// router and the repair act.
Config privateLink() {
  Config c;
  c.node = "n1";
  c.witness_tap = "wit0";
  c.vip_dev = "eth2";
  c.system_cidr = "10.37.5.1/24";
  c.system_host_cidr = "10.37.5.129/32";
  return c;
}

TEST(VipRouter, FollowsTheGuestsAnswer) {
  Kernel k;
  testing::LogCapture log;
  vipRouter r(privateLink(), k.ops());
  const base::Context bg = base::Context::Background();
  r.reconcile(bg, {"192.168.1.50/24", std::nullopt}, log.log());
  r.reconcile(bg, {"192.168.1.50/24", std::nullopt}, log.log());
  r.reconcile(bg, {"192.168.1.51/24", std::nullopt}, log.log());
  r.reconcile(bg, {"", base::Error("guest gone")}, log.log());
  r.reconcile(bg, {"", base::Error("guest gone")}, log.log());
  EXPECT_THAT(
      k.calls,
      ElementsAre("set vip 192.168.1.50 via 10.37.5.1 src 10.37.5.129", "clear vip 192.168.1.50",
                  "set vip 192.168.1.51 via 10.37.5.1 src 10.37.5.129", "clear vip 192.168.1.51"));
  EXPECT_THAT(log.Lines(),
              ElementsAre("vip route: 192.168.1.50 reachable from this host over wit0",
                          "vip route: withdrew 192.168.1.50 from wit0",
                          "vip route: 192.168.1.51 reachable from this host over wit0",
                          "vip route: withdrew 192.168.1.51 from wit0",
                          "vip route: the guest did not answer where its VIP is (guest gone) -- "
                          "no route from this host"));
}

TEST(VipRouter, AFailedInstallIsTriedAgainAndTheBridgeLayoutDoesNothing) {
  Kernel k;
  k.fail_set = true;
  testing::LogCapture log;
  vipRouter r(privateLink(), k.ops());
  r.reconcile(base::Context::Background(), {"192.168.1.50/24", std::nullopt}, log.log());
  r.reconcile(base::Context::Background(), {"192.168.1.50/24", std::nullopt}, log.log());
  // The failed install leaves `installed()` empty, so the same answer is tried again on the second
  // pass.
  EXPECT_EQ(k.calls.size(), 2u);
  EXPECT_EQ(r.installed(), "");
  EXPECT_EQ(log.Lines()[0],
            "vip route: platform: no -- this host cannot reach 192.168.1.50 (the rest of the LAN "
            "can)");

  Config bridge = privateLink();
  // An empty tap name is what marks the bridge layout here: reconcile returns before it looks at
  // the answer, and the repair finds no complete node route to put back.
  bridge.witness_tap.clear();
  Kernel none;
  testing::LogCapture quiet;
  vipRouter idle(bridge, none.ops());
  idle.reconcile(base::Context::Background(), {"192.168.1.50/24", std::nullopt}, quiet.log());
  restorePrivateLink(bridge, base::Context::Background(), idle, quiet.log());
  EXPECT_THAT(none.calls, IsEmpty());
  EXPECT_THAT(quiet.Lines(), IsEmpty());
}

TEST(RestorePrivateLink, PutsTheNodeRouteBackAndForgetsAVanishedServiceRoute) {
  Kernel k;
  testing::LogCapture log;
  const Config c = privateLink();
  vipRouter r(c, k.ops());
  r.reconcile(base::Context::Background(), {"192.168.1.50/24", std::nullopt}, log.log());
  k.routes.erase("vip 192.168.1.50");  // deleted by hand
  // The node route was never in the set, so this pass puts it back too, and its line comes before
  // the one about the service route. The service route is only forgotten here; the reconcile that
  // follows sets it.
  restorePrivateLink(c, base::Context::Background(), r, log.log());
  EXPECT_EQ(r.installed(), "");
  r.reconcile(base::Context::Background(), {"192.168.1.50/24", std::nullopt}, log.log());
  // Both routes are present by now, so this pass adds no line and no call.
  restorePrivateLink(c, base::Context::Background(), r, log.log());
  EXPECT_THAT(log.Lines(),
              ElementsAre("vip route: 192.168.1.50 reachable from this host over wit0",
                          "node route: 10.37.5.1 was gone from wit0; restored",
                          "vip route: 192.168.1.50 is gone from wit0; the next reconcile puts it "
                          "back",
                          "vip route: 192.168.1.50 reachable from this host over wit0"));
  // Index 0 is the first service route and index 1 the node route. Its link-layer address is
  // derived from the node name "n1", so the neighbour entry can be rebuilt from the config alone.
  EXPECT_EQ(k.calls[1], "set node 10.37.5.1 wit0 " + internal::deriveMAC("n1", "wit"));
}

}  // namespace
}  // namespace pelmor::host
