/*
 * Drives the vip leaser through acquiring, renewing, probing, refusing and alerting without a
 * network. The fixture gives it a fake clock, a scripted router and callbacks that read fixture
 * members when called, so a test changes the surroundings by assigning a member or advancing the
 * clock. Answers pass from the router's queues through an asker into the leaser; the checks read
 * its held lease, due time, log lines, JSON record and the router's call list. Answers must be
 * queued before the call that takes them. The record outlives the leaser that wrote it, so making
 * a second one plays a restart.
 */
#include "agent/host/network/vip_lease.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <thread>

#include "agent/host/status.h"
#include "testing/fake_clock.h"
#include "testing/file_mode.h"
#include "testing/log_capture.h"
#include "testing/probe_notifier.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// The text must parse: the result is dereferenced without a check.
nic::IPv4 ip(const char* t) { return *nic::ParseIPv4(t); }
// Serves as an offer and as an acknowledgement. By default a lease runs 24 h and is due for
// renewal after 12 h, which is where those spans in the expectations come from.
nic::DHCPLease lease(const char* cidr, base::Duration time = 24h, base::Duration t1 = 12h,
                     const char* server = "192.168.1.1") {
  return {*nic::ParseIPv4Prefix(cidr), ip(server), time, t1};
}

// A household router scripted per operation; every call is recorded as a line.
struct FakeRouter {
  // One answer is taken from the front per call, so several rounds are scripted by pushing in
  // order. The queues are separate; the order across operations shows only in `calls`.
  std::deque<base::Result<nic::DHCPLease>> discover, reboot, request;
  std::vector<std::string> calls;
  std::vector<nic::DHCPClient> wires;
  // Runs in the middle of a discovery, so that a test can change something while the leaser waits,
  // such as ending its context.
  std::function<void()> during_discover;

  // An empty queue yields kErrNoAnswer: a silent router is scripted by queueing nothing. The
  // answer is copied before the pop, which destroys the element that `front()` refers to.
  static base::Result<nic::DHCPLease> next(std::deque<base::Result<nic::DHCPLease>>& q) {
    if (q.empty()) return base::Fail(base::Error(nic::kErrNoAnswer));
    base::Result<nic::DHCPLease> r = q.front();
    q.pop_front();
    return r;
  }
};

// Holds the router by reference, so the queues and the call list stay with the fixture and carry
// over from one asker to the next.
class RouterAsker final : public dhcpAsker {
 public:
  explicit RouterAsker(FakeRouter& r) : r_(r) {}
  base::Result<nic::DHCPLease> Discover(const base::Context&, const nic::IPv4& hint) override {
    r_.calls.push_back("Discover " + hint.String());
    if (r_.during_discover) r_.during_discover();
    return FakeRouter::next(r_.discover);
  }
  base::Result<nic::DHCPLease> Reboot(const base::Context&, const nic::IPv4& addr) override {
    r_.calls.push_back("Reboot " + addr.String());
    return FakeRouter::next(r_.reboot);
  }
  base::Result<nic::DHCPLease> Request(const base::Context&, const nic::DHCPLease& o) override {
    r_.calls.push_back("Request " + o.addr.String());
    return FakeRouter::next(r_.request);
  }

 private:
  FakeRouter& r_;
};

// Scripted where the router turns a Request down; its text ends up in brackets in the refusal's
// reason.
const base::Error kNAK(nic::kErrNAK);
const base::Error kSilent(nic::kErrNoAnswer);

class VIPLeaseTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture, so a later change to `carrier_` or `gateway_` reaches a
  // leaser already made. The fixture must outlive the leaser for the same reason.
  VIPLeaserDeps deps() {
    VIPLeaserDeps d;
    d.path = dir_.Path("state/vip-lease.json");
    // The last three bytes give the expected hostname pelmor-1a2b3c, and all six, as raw bytes,
    // the expected hardware address.
    d.mac = "52:54:00:1a:2b:3c";
    d.node = "10.77.0.1";
    d.named = [this] { return named_; };
    d.asker = [this](const nic::DHCPClient& c) {
      router_.wires.push_back(c);
      return std::make_unique<RouterAsker>(router_);
    };
    d.host_addrs = [this](const std::string&) { return host_addrs_; };
    d.prefix = [this](const std::string&) { return prefix_; };
    d.gateway = [this](const base::Context&, const std::string&) { return gateway_; };
    d.quiet = [this](const base::Context& ctx, bool on) -> base::Status {
      // Notes whether the context had ended at the moment of the call. A restore under a cancelled
      // context would be recorded as "up (ended)" and fail a match on "up".
      quiets_.push_back(std::string(on ? "down" : "up") + (ctx.Done() ? " (ended)" : ""));
      return {};
    };
    d.carrier = [this](const std::string&) { return carrier_; };
    d.clock = &clock_;
    // Seconds east of UTC: a renewal due at 12:00 UTC is recorded as 13:00:00+01:00.
    d.offset = [](base::Time) { return 3600; };
    d.timing.shortest = 10ms;
    return d;
  }

  // The leaser starts from whatever record lies in `dir_`, so a test that wants a second fresh
  // start has to remove the record first.
  std::unique_ptr<vipLeaser> make() {
    auto l = vipLeaser::Make(deps());
    EXPECT_NE(l, nullptr);
    return l;
  }

  nic::Spec bridged() {
    nic::Spec s;
    s.parent = "Pelmor bridge";
    s.bridge = true;
    return s;
  }

  base::Context bg_ = base::Context::Background();
  testing::TempDir dir_;
  testing::FakeClock clock_;
  testing::LogCapture log_;
  FakeRouter router_;
  bool named_ = false;
  bool gateway_ = true;
  bool carrier_ = true;
  std::string prefix_ = "24";
  std::vector<std::string> host_addrs_ = {"192.168.1.20", "10.77.0.1"};
  std::vector<std::string> quiets_;
};

TEST_F(VIPLeaseTest, FreshBringUpLeasesAndRecords) {
  auto l = make();
  router_.discover.push_back(lease("192.168.1.50/24"));
  router_.request.push_back(lease("192.168.1.50/24"));
  EXPECT_EQ(l->acquire(bg_, true, log_.log(), bridged()), "192.168.1.50/24");
  EXPECT_TRUE(l->active());
  EXPECT_THAT(router_.calls, ::testing::ElementsAre("Discover 0.0.0.0", "Request 192.168.1.50/24"));
  ASSERT_FALSE(router_.wires.empty());
  EXPECT_EQ(router_.wires[0].dev, "Pelmor bridge");
  EXPECT_EQ(router_.wires[0].hostname, "pelmor-1a2b3c");
  // The length is given because the third byte is zero, which would end a plain C string after two
  // bytes.
  EXPECT_EQ(router_.wires[0].chaddr, std::string("\x52\x54\x00\x1a\x2b\x3c", 6));
  // The clock starts at 2024-01-01 00:00 UTC, so these are 12 h to the renewal and 24 h to the
  // end, written with the one-hour offset.
  EXPECT_EQ(dir_.ReadFile("state/vip-lease.json"),
            R"({"addr":"192.168.1.50/24","renew":"2024-01-01T13:00:00+01:00",)"
            R"("until":"2024-01-02T01:00:00+01:00"})");
#ifndef _WIN32  // a Windows file has a protected access list, not mode bits
  EXPECT_EQ(testing::ModeOf(dir_.Path("state/vip-lease.json")) & 0777, 0600u);
  EXPECT_EQ(testing::ModeOf(dir_.Path("state")) & 0777, 0700u);
#endif
  EXPECT_THAT(
      log_.Lines(),
      Contains(HasSubstr(
          "vip lease: 192.168.1.50/24 from 192.168.1.1 for 24h0m0s, under the flock's MAC")));

  // A new leaser reads the record; an adopted guest keeps it without asking the router.
  auto again = make();
  router_.calls.clear();
  // This is past the record's end at 24 h, yet the adopted guest keeps its address. A due time of
  // now makes the loop ask the router at its next turn.
  clock_.Advance(48h);
  EXPECT_EQ(again->acquire(bg_, false, log_.log(), bridged()), "192.168.1.50/24");
  EXPECT_TRUE(router_.calls.empty());
  EXPECT_EQ(again->due(), clock_.Now());
}

TEST_F(VIPLeaseTest, FreshGuestWithARecord) {
  // Renewal falls 10 s and the end 20 s after the clock's start, so the record is live at first
  // and expired once the clock has moved on by a minute.
  dir_.WriteFile("state/vip-lease.json",
                 R"({"addr":"192.168.1.50/24","renew":"2024-01-01T00:00:10Z",)"
                 R"("until":"2024-01-01T00:00:20Z"})");
  {
    // Live: Reboot ACKs another address, which counts as a NAK: dropped, then a discovery.
    auto l = make();
    router_.reboot.push_back(lease("192.168.1.77/24"));
    router_.discover.push_back(lease("192.168.1.78/24"));
    router_.request.push_back(lease("192.168.1.78/24"));
    EXPECT_EQ(l->acquire(bg_, true, log_.log(), bridged()), "192.168.1.78/24");
    EXPECT_THAT(router_.calls, ::testing::ElementsAre("Reboot 192.168.1.50", "Discover 0.0.0.0",
                                                      "Request 192.168.1.78/24"));
    EXPECT_THAT(log_.Lines(),
                Contains(HasSubstr("vip lease: the router no longer leases 192.168.1.50/24 to this "
                                   "flock")));
  }
  dir_.WriteFile("state/vip-lease.json",
                 R"({"addr":"192.168.1.50/24","renew":"2024-01-01T00:00:10Z",)"
                 R"("until":"2024-01-01T00:00:20Z"})");
  router_.calls.clear();
  clock_.Advance(1min);
  {
    // Expired: no Reboot, a discovery asking for the old address.
    auto l = make();
    router_.discover.push_back(lease("192.168.1.50/24"));
    router_.request.push_back(lease("192.168.1.50/24"));
    EXPECT_EQ(l->acquire(bg_, true, log_.log(), bridged()), "192.168.1.50/24");
    EXPECT_THAT(router_.calls,
                ::testing::ElementsAre("Discover 192.168.1.50", "Request 192.168.1.50/24"));
  }
  // Unconfirmed: the router is silent, the PC is still on the lease's network.
  router_.calls.clear();
  dir_.WriteFile("state/vip-lease.json",
                 R"({"addr":"192.168.1.50/24","renew":"2024-01-01T00:01:10Z",)"
                 R"("until":"2024-01-02T00:00:20Z"})");
  auto l = make();
  EXPECT_EQ(l->acquire(bg_, true, log_.log(), bridged()), "192.168.1.50/24");
  // The silence sets the next attempt 60 s ahead, not the 10 s that were left until the record's
  // own renewal time.
  EXPECT_EQ(l->due(), clock_.Now() + 60s);
  EXPECT_THAT(log_.Lines(), Contains(HasSubstr("vip lease: 192.168.1.50/24 kept unconfirmed: no "
                                               "DHCP server answered")));
}

TEST_F(VIPLeaseTest, RefusalsAreSaidOnce) {
  struct Case {
    const char* name;
    std::vector<base::Result<nic::DHCPLease>> discover, request;
    std::string reason;
  } cases[] = {
      {"silence", {}, {}, "nothing answered when Pelmor asked for an address"},
      {"the host's own address",
       {lease("192.168.1.20/24")},
       {},
       "it offered 192.168.1.20, the address of the machine Pelmor runs on"},
      {"offered then NAKed",
       {lease("192.168.1.50/24")},
       {base::Fail(kNAK)},
       "it offered 192.168.1.50 and then did not lease it (the DHCP server refused the address "
       "(NAK))"},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    auto l = make();
    // `assign` replaces whatever an earlier case left in the queue, so a case sees its own
    // answers.
    router_.discover.assign(c.discover.begin(), c.discover.end());
    router_.request.assign(c.request.begin(), c.request.end());
    EXPECT_EQ(l->acquire(bg_, true, log.log(), bridged()), "") << c.name;
    EXPECT_TRUE(l->refused()) << c.name;
    EXPECT_EQ(l->refusal().first, "your router leases Pelmor nothing of its own: " + c.reason);
    // A refusal is not final: the leaser stays due and asks again after 120 s.
    EXPECT_EQ(l->due(), clock_.Now() + 120s) << c.name;
    EXPECT_THAT(log.Lines(), Contains(HasSubstr("network: refused: " + l->refusal().first + "; " +
                                                l->refusal().second)))
        << c.name;
  }
  testing::LogCapture log;
  auto l = make();
  // Nothing is queued, so this is refused too, now with the host's prefix unknown. The advice
  // checked below still says /24.
  prefix_ = "";
  (void)l->acquire(bg_, true, log.log(), bridged());
  // Puts the second due time 125 s after the first refusal, so the check fails if the renewal
  // leaves the old due time of 120 s in place.
  clock_.Advance(5s);
  l->renew(bg_, log.log());
  EXPECT_EQ(l->due(), clock_.Now() + 120s);
  EXPECT_EQ(log.Lines().size(), 1u) << "a second refusal writes no second line";
  EXPECT_EQ(l->refusal().second,
            "pick a free address outside your router's DHCP range and run `pelmor config set vip "
            "<address>/24` in a terminal opened as administrator");

  // The router answers again: the refusal is over and the guest restarts on the new address.
  router_.discover.push_back(lease("192.168.1.60/24"));
  router_.request.push_back(lease("192.168.1.60/24"));
  l->renew(bg_, log.log());
  EXPECT_FALSE(l->refused());
  EXPECT_TRUE(l->relaunchAsked());
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("network: the refusal is over: the router leased "
                                              "this flock 192.168.1.60/24")));

  // A named address makes the leaser inactive: nothing asked, no refusal shown.
  named_ = true;
  router_.calls.clear();
  EXPECT_EQ(l->acquire(bg_, true, log.log(), bridged()), "");
  EXPECT_TRUE(router_.calls.empty());
  EXPECT_EQ(l->refusal(), (std::pair<std::string, std::string>{}));
}

TEST_F(VIPLeaseTest, RenewalTimesFollowTheAcknowledgement) {
  struct Case {
    base::Duration time, t1;
    base::Duration renew_in, until_in;
  } cases[] = {{0s, 0s, 30s, 0s}, {1h, 10s, 30s, 1h}, {24h, 12h, 12h, 24h}};
  for (const Case& c : cases) {
    auto l = make();
    router_.discover.push_back(lease("192.168.1.50/24", c.time, c.t1));
    router_.request.push_back(lease("192.168.1.50/24", c.time, c.t1));
    ASSERT_EQ(l->acquire(bg_, true, log_.log(), bridged()), "192.168.1.50/24");
    EXPECT_EQ(l->held().renew.time, clock_.Now() + c.renew_in);
    EXPECT_EQ(l->held().until.time, clock_.Now() + c.until_in);
    EXPECT_EQ(l->due(), clock_.Now() + c.renew_in);
    // A live record would make the next leaser confirm its address with a Reboot, where the case
    // needs a discovery that takes the scripted times.
    std::filesystem::remove(dir_.Path("state/vip-lease.json"));
  }
  // Nothing held and not refused: the loop looks again in 120 s and does nothing then.
  named_ = false;
  auto idle = make();
  EXPECT_EQ(idle->due(), clock_.Now() + 120s);
}

TEST_F(VIPLeaseTest, DamagedRecordsAreDropped) {
  dir_.WriteFile("state/vip-lease.json", "{not json");
  EXPECT_FALSE(make()->held().held());
  dir_.WriteFile("state/vip-lease.json", R"({"addr":"192.168.1.500/24"})");
  auto l = make();
  router_.discover.push_back(lease("192.168.1.50/24"));
  router_.request.push_back(lease("192.168.1.50/24"));
  EXPECT_EQ(l->acquire(bg_, true, log_.log(), bridged()), "192.168.1.50/24");
  EXPECT_THAT(router_.calls, ::testing::ElementsAre("Discover 0.0.0.0", "Request 192.168.1.50/24"));
}

// Starts its tests with a lease taken at the clock's start, 1 h long and due for renewal after 30
// min.
class Renewing : public VIPLeaseTest {
 protected:
  void SetUp() override {
    l_ = make();
    router_.discover.push_back(lease("192.168.1.50/24", 1h, 30min));
    router_.request.push_back(lease("192.168.1.50/24", 1h, 30min));
    ASSERT_EQ(l_->acquire(bg_, true, log_.log(), bridged()), "192.168.1.50/24");
    // Drops the calls of the bring-up, so that a test sees just its own.
    router_.calls.clear();
  }
  // Declared in the derived class and so destroyed before the base members that its callbacks
  // read.
  std::unique_ptr<vipLeaser> l_;
};

TEST_F(Renewing, ConfirmedSilentAndMoved) {
  clock_.Advance(30min);
  router_.reboot.push_back(lease("192.168.1.50/24", 1h, 30min));
  l_->renew(bg_, log_.log());
  EXPECT_EQ(l_->due(), clock_.Now() + 30min);

  // Silent while the lease lives: asked again every 60 s, nothing logged.
  const size_t lines = log_.Lines().size();
  l_->renew(bg_, log_.log());
  EXPECT_EQ(l_->due(), clock_.Now() + 60s);
  EXPECT_EQ(log_.Lines().size(), lines);

  // A host address inside the lease's network, next to one outside: not moved.
  host_addrs_ = {"10.0.5.5", "192.168.1.20", "169.254.3.3"};
  l_->renew(bg_, log_.log());
  EXPECT_TRUE(l_->held().held());
  // All outside: moved, the record dropped and the guest restarted.
  host_addrs_ = {"10.0.5.5", "169.254.3.3", "10.77.0.1"};
  l_->renew(bg_, log_.log());
  EXPECT_FALSE(l_->held().held());
  EXPECT_TRUE(l_->relaunchAsked());
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("state/vip-lease.json")));
  EXPECT_THAT(log_.Lines(),
              Contains(HasSubstr("vip lease: this host is on another network now (10.0.5.5), and "
                                 "its router does not answer for 192.168.1.50/24")));
}

TEST_F(Renewing, ExpiredLeaseIsProbedTenMinutesApart) {
  // One second past the end of the lease from SetUp.
  clock_.Advance(1h + 1s);
  gateway_ = false;
  l_->renew(bg_, log_.log());
  EXPECT_TRUE(quiets_.empty()) << "a router that does not answer ARP is not probed";
  EXPECT_THAT(log_.Lines(), Contains(HasSubstr("vip lease: 192.168.1.50/24 expired with no answer "
                                               "from the router; kept, and asked for again")));
  gateway_ = true;
  l_->renew(bg_, log_.log());
  // A probe takes the link down, sends a discovery that asks for the held address, and brings the
  // link up again. No offer comes, and the address is still kept.
  EXPECT_THAT(quiets_, ::testing::ElementsAre("down", "up"));
  EXPECT_THAT(router_.calls, Contains("Discover 192.168.1.50"));
  EXPECT_THAT(log_.Lines(), Contains(HasSubstr("vip lease: no offer for 192.168.1.50/24 either; "
                                               "kept, and asked for again")));
  // Plain renewals in between, then the next probe after ten minutes.
  quiets_.clear();
  // The ninth pass comes 540 s after the probe, still inside the ten minutes; the 61 s added after
  // the loop make it 601 s.
  for (int i = 0; i < 9; ++i) {
    clock_.Advance(60s);
    l_->renew(bg_, log_.log());
  }
  EXPECT_TRUE(quiets_.empty());
  clock_.Advance(61s);
  router_.discover.push_back(lease("192.168.1.50/24"));
  router_.request.push_back(lease("192.168.1.50/24"));
  l_->renew(bg_, log_.log());
  EXPECT_THAT(quiets_, ::testing::ElementsAre("down", "up"));
  EXPECT_THAT(log_.Lines(), Contains(HasSubstr(
                                "vip lease: 192.168.1.50/24 renewed in place, from 192.168.1.1 for "
                                "24h0m0s")));
  // The new lease's T1 of 12 h counts now, not the 30 min of the lease it replaces.
  EXPECT_EQ(l_->due(), clock_.Now() + 12h);
}

TEST_F(Renewing, StopDuringAProbeStillGivesTheLinkBack) {
  clock_.Advance(2h);
  auto [ctx, cancel] = base::WithCancel(bg_);
  // Ends the context while the link is down, the moment from which a restore under that same
  // context would be recorded as "up (ended)".
  router_.during_discover = cancel;
  l_->renew(ctx, log_.log());
  EXPECT_THAT(quiets_, ::testing::ElementsAre("down", "up"))
      << "the restore runs under a context the stop does not end";

  // Another address offered: dropped and restarted.
  cancel();
  router_.during_discover = nullptr;
  quiets_.clear();
  // Longer than the ten minutes between probes, so that the next renewal sends a discovery and
  // sees the offer.
  clock_.Advance(11min);
  // No Request is scripted: the offer of another address is enough to give up the held one. The
  // running guest still uses the old address, hence the restart.
  router_.discover.push_back(lease("192.168.1.99/24"));
  l_->renew(bg_, log_.log());
  EXPECT_FALSE(l_->held().held());
  EXPECT_TRUE(l_->relaunchAsked());
  EXPECT_THAT(log_.Lines(),
              Contains(HasSubstr("vip lease: the router offers 192.168.1.99/24 now, not "
                                 "192.168.1.50/24; restarting the guest to take an address")));
}

TEST_F(Renewing, WatchNudgesOnLinkAndAddressChanges) {
  nic::Spec wifi;
  wifi.parent = "wlan0";
  wifi.ipvtap = true;
  wifi.service_tap = "pelmor-svc";
  (void)l_->acquire(bg_, false, log_.log(), wifi);
  // With a service tap the leaser asks on the tap, not on the parent `wlan0`.
  EXPECT_EQ(l_->wire().dev, "pelmor-svc");
  // The retry time is cleared first, so it can equal the clock afterwards only if this watch has
  // set it.
  auto nudged = [&] {
    l_->setRetry(base::kZeroTime);
    l_->watch();
    return l_->retryAt() == clock_.Now();
  };
  EXPECT_FALSE(nudged()) << "the first watch only records";
  carrier_ = false;
  EXPECT_FALSE(nudged());
  // Only the change from down to up counts: the loss before it and the unchanged link after it
  // give no nudge.
  carrier_ = true;
  EXPECT_TRUE(nudged());
  EXPECT_FALSE(nudged());
  host_addrs_ = {};
  EXPECT_FALSE(nudged()) << "losing the addresses is no reason to ask";
  host_addrs_ = {"192.168.1.20"};
  EXPECT_TRUE(nudged());
  // On the bridge the link always counts as up.
  (void)l_->acquire(bg_, false, log_.log(), bridged());
  carrier_ = false;
  EXPECT_FALSE(nudged());
}

TEST_F(VIPLeaseTest, TickRaisesTheAlertAndRestartsTheGuest) {
  auto l = make();
  testing::ProbeNotifier n;
  int reboots = 0;
  // Succeeds at once and counts, so that a restart repeated on a later tick would show.
  auto reboot = [&](const base::Context&) -> base::Status {
    ++reboots;
    return {};
  };
  (void)l->acquire(bg_, true, log_.log(), bridged());
  l->tick(bg_, nullptr, reboot, &n, log_.log());
  // The refusal has been announced by the first tick, so this one sends nothing more.
  l->tick(bg_, nullptr, reboot, &n, log_.log());
  ASSERT_EQ(n.Got().size(), 1u);
  EXPECT_EQ(n.Got()[0].key, "address");
  EXPECT_EQ(n.Got()[0].kind, "open");
  EXPECT_EQ(n.Got()[0].severity, "critical");
  // The body is built from both parts of the refusal: the reason, then the advice after "until
  // you".
  EXPECT_EQ(n.Got()[0].body,
            "your router leases Pelmor nothing of its own: nothing answered when Pelmor asked for "
            "an address. Nothing in your home can reach Pelmor until you pick a free address "
            "outside your router's DHCP range and run `pelmor config set vip <address>/24` in a "
            "terminal opened as administrator.");
  router_.discover.push_back(lease("192.168.1.60/24"));
  router_.request.push_back(lease("192.168.1.60/24"));
  l->renew(bg_, log_.log());
  // One tick resolves the alert and carries out the restart that the renewal asked for; the
  // request is cleared afterwards, so it runs once.
  l->tick(bg_, nullptr, reboot, &n, log_.log());
  ASSERT_EQ(n.Got().size(), 2u);
  EXPECT_EQ(n.Got()[1].kind, "resolved");
  EXPECT_EQ(n.Got()[1].body, "Pelmor has an address on your network again.");
  EXPECT_EQ(reboots, 1);
  EXPECT_FALSE(l->relaunchAsked());
  EXPECT_THAT(log_.Lines(),
              Contains(HasSubstr("vip lease: restarting the guest to take a new address")));

  // Naming an address while refused resolves the alert and leaves the restart undone.
  std::filesystem::remove(dir_.Path("state/vip-lease.json"));
  auto refused = make();
  (void)refused->acquire(bg_, true, log_.log(), bridged());
  refused->tick(bg_, nullptr, reboot, &n, log_.log());
  ASSERT_EQ(n.Got().size(), 3u);
  EXPECT_EQ(n.Got().back().kind, "open");
  router_.discover.push_back(lease("192.168.1.61/24"));
  router_.request.push_back(lease("192.168.1.61/24"));
  refused->renew(bg_, log_.log());
  // Set between the renewal, which asks for the restart, and the tick that would otherwise carry
  // it out.
  named_ = true;
  refused->tick(bg_, nullptr, reboot, &n, log_.log());
  EXPECT_EQ(n.Got().back().kind, "resolved");
  EXPECT_EQ(reboots, 1) << "no restart while the leaser is not in charge";
  EXPECT_TRUE(refused->relaunchAsked());
}

TEST_F(VIPLeaseTest, RunConfirmsAnAdoptedLeaseAtOnce) {
  dir_.WriteFile("state/vip-lease.json",
                 R"({"addr":"192.168.1.50/24","renew":"2024-01-01T00:10:00Z",)"
                 R"("until":"2024-01-02T00:00:00Z"})");
  auto l = make();
  // Adoption makes the lease due at once, although the record's own renewal time is ten minutes
  // away. That is what lets the loop below confirm it without the clock moving.
  ASSERT_EQ(l->acquire(bg_, false, log_.log(), bridged()), "192.168.1.50/24");
  router_.reboot.push_back(lease("192.168.1.50/24"));
  auto [ctx, cancel] = base::WithCancel(bg_);
  std::jthread loop([&, c = ctx] { l->run(c, log_.log()); });
  // Measured in real time, because the fake clock stands still. The wait ends when the
  // confirmation moves the due time away from now; the deadline turns a loop that never confirms
  // into a failed check.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (l->due() == clock_.Now() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  cancel();
  // The loop's thread appends to `router_.calls` without a lock, so it must have ended before the
  // list is read.
  loop.join();
  EXPECT_THAT(router_.calls, Contains("Reboot 192.168.1.50"));
  EXPECT_EQ(l->due(), clock_.Now() + 12h);
}

TEST_F(VIPLeaseTest, TheStatusShowsTheRefusal) {
  auto l = make();
  Config cfg;
  // A plain pointer; `l` is declared before `cfg` and so outlives it.
  cfg.lease = l.get();
  const api::Directive d{"s", "status", ""};
  // Without a refusal the key is left out altogether, not sent empty.
  EXPECT_EQ(applyStatus(cfg, d, nullptr).detail.find("refused"), std::string::npos);
  (void)l->acquire(bg_, true, log_.log(), bridged());
  // Reason and advice are joined with "; " into one value, as in the log line of a refusal.
  EXPECT_THAT(applyStatus(cfg, d, nullptr).detail,
              HasSubstr(R"("refused":"your router leases Pelmor nothing of its own: nothing )"
                        R"(answered when Pelmor asked for an address; pick a free address )"));
}

}  // namespace
}  // namespace pelmor::host
