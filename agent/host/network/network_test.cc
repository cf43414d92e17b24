/*
 * Runs awaitNetwork, and the helpers that describe and repair the network it brings up, against an
 * in-memory PC, so no real adapter is touched. Each test shapes the fake adapters, runs the wait
 * through the fixture, then compares the log, the list of changes made to the host and the
 * returned Config. The Config's net cell is the shared state: a bring-up fills it and
 * convergeNetwork later reads it. The degraded tests add a scripted controller and local requests,
 * one of them with the wait on a second thread.
 */
#include "agent/host/network/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "agent/host/network/network_record.h"
#include "testing/log_capture.h"
#include "testing/nic/fake_network.h"
#include "testing/scripted_bytes.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Compared whole by the tests in which the guest's link is newly built. An adopted link logs a
// different sentence, so this text also tells the two paths apart.
constexpr char kBridgeLine[] =
    "network: the guest's L2 hangs off Pelmor bridge (pelmor's bridge, built at install -- one "
    "port, the guest makes its own service identity)";

// The controller: answers each report with the directives queued for it, remembering requests.
class FakeCloud final : public CloudClient {
 public:
  // Waiting for a network must not register the node. The failure is recorded without aborting,
  // and an error is returned so that the code under test can still unwind.
  base::Result<api::Assignment> Register(const base::Context&, const api::NodeInfo&) override {
    ADD_FAILURE() << "the network wait registered";
    return base::Fail(base::Error("unexpected registration"));
  }
  // The request is stored before the hook and the failure switch are looked at, so a refused
  // report is counted too. Queued directives go out with the first successful report after they
  // were set, and once only.
  base::Result<std::vector<api::Directive>> Report(const base::Context&,
                                                   const api::ReportRequest& request) override {
    std::lock_guard lock(mutex_);
    requests.push_back(request);
    // The hook runs with mutex_ held and gets the count including this request, so 1 means the
    // first report. A hook that called reports() would lock the same mutex twice on one thread.
    if (on_report) on_report(requests.size());
    if (fail) return base::Fail(base::Error("controller unreachable"));
    std::vector<api::Directive> out = std::move(next);
    // A moved-from vector is valid but its contents are unspecified; clearing it makes sure that
    // the next report hands out nothing twice.
    next.clear();
    return out;
  }
  base::Status ReportMetrics(const base::Context&, const std::string&,
                             const std::vector<api::MetricAggregate>&) override {
    return {};
  }
  // Takes the lock because the degraded test polls it from the test thread while the wait is
  // reporting from another.
  size_t reports() {
    std::lock_guard lock(mutex_);
    return requests.size();
  }

  std::mutex mutex_;
  std::vector<api::ReportRequest> requests;
  std::vector<api::Directive> next;
  std::function<void(size_t)> on_report;
  bool fail = false;
};

// A PC as the install leaves it: the household NIC in the product's bridge, which holds the
// host's LAN address and default route; the guest's TAP not made yet.
class AwaitNetwork : public ::testing::Test {
 protected:
  // The bridge, not the Ethernet adapter, gets the address, the default route and the router's
  // neighbour entry. A test that wants a dead network therefore takes the carrier from the member,
  // and one that wants a rival adds a second adapter.
  AwaitNetwork() {
    net_.Add({.name = "Ethernet",
              .if_type = nic::kIfTypeEthernet,
              .up = true,
              .ip_bound = true,
              .guid = "eth0",
              .mac = "020000000020"});
    net_.AddBridge(nic::kBridgeName, {"Ethernet"});
    net_.Find(nic::kBridgeName)->up = true;
    net_.SetPrefixes(nic::kBridgeName, {"198.18.0.20/15"});
    net_.AddRoute4(nic::kBridgeName, "0.0.0.0/0", "198.18.0.1", 10);
    net_.SetNeighbour("198.18.0.1", "02:00:00:00:00:01");
    config_.assignment_cache = dir_.Path("state/assignment.json");
    config_.system_tap = nic::kTapName;
  }

  // Built anew for each wait, but on the fixture's own inventory, substrate and byte queue, so
  // host changes and consumed bytes carry over from one await to the next within a test. The swap
  // is only noted in swaps_; the fake bridge keeps its member.
  NetworkLayer layer() {
    return NetworkLayer{
        .inventory = inventory_,
        .substrate = substrate_,
        .numbering = {.env = env_,
                      .inventory = net_,
                      .random = testing::ScriptedBytes(bytes_),
                      .answers = {}},
        .swap =
            [this](const base::Context&, const std::string& bridge, const std::string& to) {
              swaps_.push_back(bridge + " <- " + to);
              return base::Status{};
            },
        .guest_running = [](const base::Context&) { return false; },
        .clock = base::RealClock(),
        .timing = {.settle = std::chrono::milliseconds(300),
                   .tick = std::chrono::milliseconds(20),
                   .swap = std::chrono::seconds(5),
                   .step = std::chrono::seconds(5)}};
  }

  // The layer is a local that lives until awaitNetwork returns, which is long enough because the
  // wait is synchronous. A null deg is for tests that have no controller to report to.
  base::Result<Config> await(const base::Context& ctx, degraded* deg = nullptr) {
    NetworkLayer l = layer();
    return awaitNetwork(config_, ctx, local_, deg, log_.log(), l);
  }

  testing::TempDir dir_;
  testing::FakeNetwork net_;
  nic::Inventory inventory_{net_};
  nic::Substrate substrate_{inventory_, net_};
  MapEnvironment env_;
  Config config_;
  LocalRequests local_;
  testing::LogCapture log_;
  // The numbers a first start draws, in order: 37 and 5 become 10.37.5, 200 becomes 10.11.200 and
  // 9 becomes 10.12.9. The queue is held by pointer so a test can empty it between waits and show
  // that a restart needs no new draw.
  std::shared_ptr<std::deque<uint8_t>> bytes_ =
      std::make_shared<std::deque<uint8_t>>(std::deque<uint8_t>{37, 5, 200, 9});
  std::vector<std::string> swaps_;
};

// An empty system_tap is a success, not an error: the cell stays empty, and nothing is logged or
// changed.
TEST_F(AwaitNetwork, AnEmptySystemTapManagesNothing) {
  config_.system_tap.clear();
  base::Result<Config> got = await(base::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->net->Get());
  EXPECT_THAT(log_.Lines(), IsEmpty());
  EXPECT_THAT(net_.Changes(), IsEmpty());
}

// Two starts over one state directory: the first draws numbers and builds the link, the second has
// to find both and leave them alone.
TEST_F(AwaitNetwork, ColdStartChoosesTheBridgeNumbersAndConvergesOnce) {
  base::Result<Config> got = await(base::Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(log_.Lines(), ElementsAre("network: this node numbers itself from 10.37.5.0/24 "
                                        "(its own address is 10.37.5.1)",
                                        kBridgeLine));
  EXPECT_THAT(net_.Changes(), ElementsAre("CreateTap Pelmor guest link",
                                          "JoinBridge Pelmor guest link Pelmor bridge",
                                          "AddAddr 10.37.5.129/32 Pelmor bridge",
                                          "AddRoute 10.37.5.1 Pelmor bridge 10.37.5.129"));
  std::optional<nic::Spec> spec = got->net->Get();
  ASSERT_TRUE(spec);
  EXPECT_TRUE(spec->bridge);
  EXPECT_EQ(got->vip_parent, "eth1");
  // Every copy shares the cell the bring-up set.
  Config copy = config_;
  EXPECT_TRUE(copy.net->Get());
  // The drawn prefixes are kept beside the assignment cache, as three octets without a mask. The
  // second start below relies on this file, since its byte queue is empty.
  EXPECT_EQ(dir_.ReadFile("state/subnets"),
            "SYSTEM_SUBNET=10.37.5\nPRIV_SUBNET=10.11.200\nPOD_SUBNET=10.12.9\n");

  // A restart with the TAP up in the bridge adopts: no change, no draw.
  log_ = testing::LogCapture();
  // A new Config brings a new, empty net cell, so whatever the second start knows must come from
  // the state directory and the adapters, not from memory.
  config_ = Config{};
  config_.assignment_cache = dir_.Path("state/assignment.json");
  config_.system_tap = nic::kTapName;
  // Naming another adapter must not pull the network from under a link that is already up. The
  // name is answered with a log line that says when it will take effect, and the link is adopted
  // as it stands.
  config_.nic_override = "Wi-Fi";
  bytes_->clear();
  got = await(base::Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(log_.Lines(),
              ElementsAre("network: NIC names Wi-Fi, but the guest's L2 stands on Pelmor bridge; "
                          "it moves when Pelmor bridge is gone, or at the next machine start",
                          "network: the guest's L2 is already up on Pelmor bridge (pelmor's "
                          "bridge, built at install -- one port, the guest makes its own service "
                          "identity)"));
  // The list of changes is never reset, so the four entries are those of the first start and the
  // adoption added none.
  EXPECT_EQ(net_.Changes().size(), 4u);
  EXPECT_EQ(got->system_cidr, "10.37.5.1/24");
}

// The named adapter is usable but is not the bridge's member. The swap has to be asked for once,
// with the bridge first and the new adapter second, and the bring-up then goes on to succeed.
TEST_F(AwaitNetwork, ANamedAdapterOutsideTheBridgeIsSwappedInBeforeTheGuestStarts) {
  net_.Add({.name = "Ethernet 2",
            .if_type = nic::kIfTypeEthernet,
            .up = true,
            .ip_bound = true,
            .guid = "eth1"});
  config_.nic_override = "Ethernet 2";
  base::Result<Config> got = await(base::Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(swaps_, ElementsAre("Pelmor bridge <- Ethernet 2"));
  EXPECT_THAT(log_.Lines(), Contains("network: Ethernet 2 outranks Pelmor bridge's member; "
                                     "swapping it in before the guest starts"));
}

// Covers the whole degraded stay: a local request and a controller directive are both refused,
// reports keep flowing, and a stop ends the wait with an error instead of a Config.
TEST_F(AwaitNetwork, WithoutADeviceItWaitsDegradedAndObeysAStop) {
  net_.Find("Ethernet")->up = false;  // the member lost its carrier
  auto [ctx, down] = base::WithCancelCause(base::Context::Background());
  // This cancels the very context await runs on; placing it in the Config gives the waiting code a
  // way to end its own wait when a stop is asked for.
  config_.down = down;
  FakeCloud cloud;
  cloud.next = {{.id = "d1", .kind = "app-install", .payload = ""}};
  degraded deg;
  deg.rep = &cloud;
  deg.tenant = "t1";
  std::optional<base::Result<Config>> got;
  // ctx is a structured binding, so it is captured by copy under its own name. The thread writes
  // got, which is why the test reads it only after the join.
  std::thread agent([&, ctx = ctx] { got = await(ctx, &deg); });

  // A request while degraded is refused with the reason; the controller's directive is refused
  // in the report after the one that brought it.
  LocalRequest status = LocalRequest::Make({.id = "s1", .kind = "status", .payload = ""});
  ASSERT_TRUE(local_.Offer(base::Context::Background(), status));
  std::optional<api::DirectiveOutcome> refused = status.resp->Receive(base::Context::Background());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->state, "failed");
  EXPECT_THAT(refused->detail,
              ::testing::StartsWith("this machine has no usable network device: "));
  while (cloud.reports() < 3) std::this_thread::yield();

  // Three reports have been made by now, so the first two, which are checked below, surely exist:
  // the first brought d1 and the second carries its refusal.
  LocalRequest stop = LocalRequest::Make({.id = "x", .kind = "stop", .payload = ""});
  ASSERT_TRUE(local_.Offer(base::Context::Background(), stop));
  std::optional<api::DirectiveOutcome> stopped = stop.resp->Receive(base::Context::Background());
  agent.join();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->state, "done");
  // Two layers are checked: the optional shows that await returned at all, and the Result inside
  // it must hold an error, because a stopped wait has no network to offer.
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(deg.waited);
  std::lock_guard lock(cloud.mutex_);
  // The first report cannot carry an outcome yet, since d1 only arrives in its answer.
  EXPECT_THAT(cloud.requests[0].outcomes, IsEmpty());
  ASSERT_EQ(cloud.requests[1].outcomes.size(), 1u);
  EXPECT_EQ(cloud.requests[1].outcomes[0],
            (api::DirectiveOutcome{"d1", "failed",
                                   "this machine has no usable network device for its VM, so it "
                                   "is not running one"}));
  EXPECT_EQ(cloud.requests[0].status.tenant, "t1");
  EXPECT_FALSE(cloud.requests[0].status.healthy);
  const std::vector<std::string> lines = log_.Lines();
  // The wait passes through many ticks, yet the reason is logged once. A line per tick would flood
  // the log during a long outage.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("network: no usable device yet: ");
                          }),
            1);
  EXPECT_THAT(lines, Contains("admin socket: refusing status -- the node has no usable network "
                              "device"));
  EXPECT_THAT(lines, Contains("refusing app-install from the controller: this node has no usable "
                              "network device"));
  // Without a usable device no TAP, address or route may be made, even though the bridge itself
  // still exists.
  EXPECT_THAT(net_.Changes(), IsEmpty());
}

// An outcome that was decided while degraded but not yet reported must survive the switch to
// normal running, or the controller would never learn what became of d1.
TEST_F(AwaitNetwork, RefusalsStillQueuedWhenADeviceComesBackAreKeptForTheCaller) {
  net_.Find("Ethernet")->up = false;
  FakeCloud cloud;
  cloud.next = {{.id = "d1", .kind = "app-install", .payload = ""}};
  // The member's carrier comes back after the report that brought the directive.
  cloud.on_report = [&](size_t n) {
    // The carrier returns during the first report, the same one whose answer delivers d1. The
    // refusal is thus made when the device is already back, with no later degraded report to carry
    // it.
    if (n == 1) net_.Find("Ethernet")->up = true;
  };
  degraded deg;
  deg.rep = &cloud;
  base::Result<Config> got = await(base::Context::Background(), &deg);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(deg.waited);
  // The refusal is left in deg.pending for whoever called the wait, which then has to send it.
  ASSERT_EQ(deg.pending.size(), 1u);
  EXPECT_EQ(deg.pending[0].id, "d1");
  const std::vector<std::string> lines = log_.Lines();
  EXPECT_THAT(lines, Contains("network: Pelmor bridge is usable again"));
  // Recovery leads into the ordinary bring-up, so its closing line comes last, after the one that
  // says the bridge is usable again.
  EXPECT_EQ(lines.back(), kBridgeLine);
}

// Ethernet 2 has a link and an address binding but no default route, so it might still turn out to
// be the better choice. Without a named NIC the wait gives it the settle time; with one there is
// nothing to choose.
TEST_F(AwaitNetwork, ASettlingDeviceHoldsTheChoiceBackOnlyWithoutNIC) {
  net_.Add({.name = "Ethernet 2",
            .if_type = nic::kIfTypeEthernet,
            .up = true,
            .ip_bound = true,
            .guid = "eth1"});
  const auto began = std::chrono::steady_clock::now();
  base::Result<Config> got = await(base::Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  // Only the lower bound is checked, so a slow machine cannot make this fail. It equals the settle
  // value in layer().
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
  std::vector<std::string> lines = log_.Lines();
  EXPECT_EQ(lines[0],
            "network: Ethernet 2 has a link and no default route yet; waiting for it before "
            "choosing");
  // The wait ticks about every 20 ms through the 300 ms, but the line must appear once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), lines[0]), 1);

  log_ = testing::LogCapture();
  // Removing the TAP forces a real bring-up rather than an adoption. The byte queue can be empty
  // because the numbers were saved by the first run, and Ethernet 2 still lacks a route, so only
  // the named NIC explains the missing wait.
  net_.Remove(nic::kTapName);
  config_.nic_override = "Ethernet";
  bytes_ = std::make_shared<std::deque<uint8_t>>();
  got = await(base::Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(log_.Lines(), Not(Contains(HasSubstr("no default route yet"))));
}

// The last two arguments of netSpec say whether the parent is a bridge and whether it is wireless.
// Together they select the layout, and each layout decides where the host's addresses go and
// whether a route to the guest is needed.
TEST(NetSpec, TheThreeLayouts) {
  Config c;
  c.system_tap = "sys0";
  c.service_tap = "svc0";
  c.witness_tap = "wit0";
  c.system_cidr = "10.37.5.1/24";
  c.system_host_cidr = "10.37.5.129/32";
  c.priv_host_cidr = "10.11.200.1/24";
  nic::Spec bridge = netSpec(c, "br0", true, false);
  EXPECT_EQ(bridge, (nic::Spec{.parent = "br0",
                               .bridge = true,
                               .system_tap = "sys0",
                               .addrs = {{"10.37.5.129/32", "br0"}},
                               .routes = {{"10.37.5.1", "br0", "10.37.5.129"}}}));
  // On a wireless parent both host addresses move to the witness TAP, the private one first, and
  // no route is added. The vector comparison makes that order part of the check.
  nic::Spec wifi = netSpec(c, "wlan0", false, true);
  EXPECT_TRUE(wifi.ipvtap);
  EXPECT_EQ(wifi.addrs,
            (std::vector<nic::Addr>{{"10.11.200.1/24", "wit0"}, {"10.37.5.129/32", "wit0"}}));
  EXPECT_TRUE(wifi.routes.empty());
  // The route's target comes from system_cidr, so with that empty there is nothing to route to and
  // the list must stay empty.
  c.system_cidr.clear();
  EXPECT_TRUE(netSpec(c, "br0", true, false).routes.empty());
  EXPECT_EQ(applySubstrate(c, false).net_mode, "macvtap");
  EXPECT_EQ(substrateName(wifi),
            "ipvtap children on the station's own MAC, held in pelmor-hold -- wireless, so no "
            "failover");
  EXPECT_EQ(substrateName(netSpec(c, "eth0", false, false)),
            "macvtap children, no bridge and no host-IP move");
}

// convergeNetwork is meant to be called again and again, so a call that finds everything in place
// must neither change nor log anything.
TEST_F(AwaitNetwork, ConvergeNetworkActsAndLogsOnlyOnDrift) {
  // The net cell is still empty here, so there is no wanted state to converge to. The call has to
  // leave the host in a condition from which the bring-up below succeeds.
  convergeNetwork(config_, base::Context::Background(), substrate_, log_.log());
  base::Result<Config> got = await(base::Context::Background());
  ASSERT_TRUE(got);
  log_ = testing::LogCapture();
  const size_t changes = net_.Changes().size();
  convergeNetwork(*got, base::Context::Background(), substrate_, log_.log());
  EXPECT_EQ(net_.Changes().size(), changes);
  EXPECT_THAT(log_.Lines(), IsEmpty());

  net_.SetPrefixes(nic::kBridgeName, {"198.18.0.20/15"});  // the host's address went
  convergeNetwork(*got, base::Context::Background(), substrate_, log_.log());
  EXPECT_EQ(net_.Changes().back(), "AddAddr 10.37.5.129/32 Pelmor bridge");
  EXPECT_THAT(log_.Lines(), ElementsAre("network: re-converged the guest's L2 on Pelmor bridge"));
  // convergeNetwork returns nothing, so a failed repair shows up in the log alone. The line must
  // name the address, the device and the cause.
  net_.FailOn("AddAddr", base::Error("denied"));
  net_.SetPrefixes(nic::kBridgeName, {"198.18.0.20/15"});
  convergeNetwork(*got, base::Context::Background(), substrate_, log_.log());
  EXPECT_EQ(log_.Lines().back(),
            "network: could not converge the guest's L2 on Pelmor bridge: nic: 10.37.5.129/32 on "
            "Pelmor bridge: denied");
}

}  // namespace
}  // namespace pelmor::host
