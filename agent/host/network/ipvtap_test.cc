/*
 * Drives ipvtapCopier::tick against fakes: a Copier records each map passed to hold, answers with
 * a status the test picks and reports a fixed list of host addresses. The wireless config is the
 * baseline, and the tests vary the guest's answer or the layout around it.
 */
#include "agent/host/network/ipvtap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace pelmor::host {
namespace {

struct Copier {
  std::vector<nic::WantedAddrs> held;
  std::vector<std::string> own = {"192.168.1.20"};
  base::Status answer;

  // The lambdas capture this, so the Copier must outlive what make returns, and a change to answer
  // takes effect on the next tick.
  ipvtapCopier make() {
    return {.hold =
                [this](const base::Context&, const nic::WantedAddrs& w) {
                  held.push_back(w);
                  return answer;
                },
            .host_addrs = [this](const std::string&) { return own; }};
  }
};

Config wireless() {
  Config c;
  c.system_cidr = "10.37.5.1/24";
  c.vip_dev = "eth2";
  c.net->Set({.parent = "wlan0", .ipvtap = true, .system_tap = "sys0", .service_tap = "svc0"});
  return c;
}

TEST(IpvtapCopier, HoldsTheGuestsAddressesButNeverTheHostsOwn) {
  Copier k;
  testing::LogCapture log;
  ipvtapCopier copier = k.make();
  const base::Context bg = base::Context::Background();
  copier.tick(wireless(), bg, {"192.168.1.50/24", std::nullopt}, log.log());
  // The service address already on the host's own NIC is not held; the link gives up the rest.
  copier.tick(wireless(), bg, {"192.168.1.20/24", std::nullopt}, log.log());
  // A guest that did not answer leaves the service link alone.
  copier.tick(wireless(), bg, {"", base::Error("no answer")}, log.log());
  ASSERT_EQ(k.held.size(), 3u);
  EXPECT_EQ(k.held[0], (nic::WantedAddrs{{"sys0", {"10.37.5.1"}}, {"svc0", {"192.168.1.50"}}}));
  EXPECT_EQ(k.held[1], (nic::WantedAddrs{{"sys0", {"10.37.5.1"}}, {"svc0", {}}}));
  EXPECT_EQ(k.held[2], (nic::WantedAddrs{{"sys0", {"10.37.5.1"}}}));
  EXPECT_TRUE(log.Lines().empty());

  k.answer = base::Fail(base::Error("nic: reading pelmor-hold: unsupported operation"));
  // An empty answer without an error still reaches hold, with svc0 mapped to nothing, so the
  // failing status gives exactly one log line.
  copier.tick(wireless(), bg, {"", std::nullopt}, log.log());
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre(
                               "network: could not copy the guest's addresses onto its ipvtap "
                               "children: nic: reading pelmor-hold: unsupported operation"));
}

TEST(IpvtapCopier, IdleWithoutTheWirelessLayout) {
  Copier k;
  testing::LogCapture log;
  Config bridge = wireless();
  bridge.net->Set({.parent = "Pelmor bridge", .bridge = true, .system_tap = "tap0"});
  k.make().tick(bridge, base::Context::Background(), {"192.168.1.50/24", std::nullopt}, log.log());
  // The second idle case: a Config on which no network was set.
  k.make().tick(Config{}, base::Context::Background(), {"192.168.1.50/24", std::nullopt},
                log.log());
  EXPECT_TRUE(k.held.empty());
}

}  // namespace
}  // namespace pelmor::host
