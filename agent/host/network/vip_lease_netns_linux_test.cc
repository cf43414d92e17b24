// The leaser against dnsmasq as the household's router in a pretend LAN: each test builds the
// namespaces and starts dnsmasq as it needs it, then runs again inside the PC's namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "agent/host/machine/guest_spec.h"
#include "agent/host/network/vip_lease_config.h"
#include "agent/nic/linux_inventory.h"
#include "base/process.h"
#include "base/strings.h"
#include "shared/atomicfile/atomicfile.h"
#include "testing/dnsmasq.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/pretend_lan_fixture.h"
#include "testing/probe_notifier.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

const base::Context kBg = base::Context::Background();

// Each test body runs twice: outside it starts the router and relaunches itself, inside it plays
// the PC. The assertions on the leaser therefore sit after the inside() check.
class LeaserNetns : public testing::PretendLanTest {
 protected:
  LeaserNetns() : PretendLanTest("plse", "PELMOR_LEASE_NETNS_INSIDE") {}
  void TearDown() override {
    // dnsmasq was started on the pretend LAN, so it is stopped before the base class takes that
    // down.
    server_.reset();
    PretendLanTest::TearDown();
  }

  void serve(std::vector<std::string> extra) {
    server_.emplace(lan_->Lan(), extra);
    ASSERT_TRUE(server_->Made()) << server_->Made().error().message();
  }

  void runInside() {
    // The log is read through a callback when it is wanted, so it includes what dnsmasq wrote
    // during the inner run.
    PretendLanTest::runInside("1",
                              [this] { return "\ndnsmasq:\n" + (server_ ? server_->Log() : ""); });
  }

  std::optional<testing::Dnsmasq> server_;
};

// The PC's side: the agent's leaser on the real network layer.
struct Pc {
  // The pretend LAN has virtual cards, so veth has to count as hardware here. The inventory refers
  // to the platform and must be declared after it.
  nic::LinuxInventory platform{{.hardware_kinds = {"veth"}}};
  nic::Inventory inventory{platform};
  testing::TempDir dir;
  testing::LogCapture log;
  Config cfg;
  nic::Spec spec;
  std::vector<std::string> quiets;

  // The non-empty cache path is what lets newVIPLeaser build a leaser at all, and the bridge flag
  // is what makes it active.
  Pc() {
    cfg.assignment_cache = dir.Path("state/assignment.json");
    cfg.flock_id = "flock-1";
    spec.parent = nic::kBridgeName;
    spec.bridge = true;
    cfg.net->Set(spec);
  }
  // Each call builds a new leaser over the same file, as a restarted agent would. The links only
  // note what was asked of them, and they capture this, so the Pc must outlive its leasers.
  std::unique_ptr<vipLeaser> leaser() {
    return newVIPLeaser(cfg, inventory, [this] {
      SetLink record = [this](const base::Context&, bool up) -> base::Status {
        quiets.push_back(up ? "up" : "down");
        return {};
      };
      return GuestLinks{record, record};
    });
  }
  std::string file() { return dir.Path("state/vip-lease.json"); }
};

TEST_F(LeaserNetns, LeasesKeepsAnAdoptedGuestsAddressAndLosesANAKedOne) {
  if (!inside()) {
    // With --dhcp-authoritative dnsmasq refuses a request for a lease it does not know instead of
    // staying silent, which the last part of this test needs.
    serve({"--no-ping", "--dhcp-authoritative"});
    runInside();
    // dnsmasq saw the flock's service MAC under its host name, pelmor-xxxxxx.
    std::string mac = internal::deriveMAC("flock-1", "svc");
    // The last eight characters of the MAC are three bytes with two colons, such as "1a:2b:3c";
    // without the colons they match the host name's tail. This is checked outside, where the
    // server's log is.
    std::string tail = mac.substr(mac.size() - 8);
    std::erase(tail, ':');
    EXPECT_THAT(server_->Log(), HasSubstr("pelmor-" + tail)) << server_->Log();
    return;
  }
  Pc pc;
  auto l = pc.leaser();
  ASSERT_NE(l, nullptr);
  // No lease file exists yet, so this goes through discover.
  const std::string addr = l->acquire(kBg, true, pc.log.log(), pc.spec);
  ASSERT_THAT(addr, ::testing::StartsWith("198.18.1."));
  EXPECT_THAT(addr, ::testing::EndsWith("/15"));
  EXPECT_TRUE(std::filesystem::exists(pc.file()));
  EXPECT_THAT(pc.log.Lines(), Contains(HasSubstr("vip lease: " + addr +
                                                 " from 198.18.0.1 for 1h0m0s, under the "
                                                 "flock's MAC")));

  // A new agent with the guest still running: the address at once, then confirmed.
  auto adopted = pc.leaser();
  // An adopted guest's address comes from the file without asking the router.
  EXPECT_EQ(adopted->acquire(kBg, false, pc.log.log(), pc.spec), addr);
  adopted->renew(kBg, pc.log.log());
  // The lease lasts an hour and its T1 is half of that, so renewal falls about 30 minutes ahead;
  // 29 leaves room for the test's own running time. It also shows that the immediate retry set by
  // acquire was cleared.
  EXPECT_GT(adopted->due(), base::RealClock().Now() + 29min);
  EXPECT_FALSE(adopted->relaunchAsked());

  // A record the router knows nothing of, off its range: NAKed, dropped, a restart asked for.
  ASSERT_TRUE(atomicfile::Write(pc.file(),
                                R"({"addr":"198.19.200.1/15","renew":"2024-01-01T00:00:00Z",)"
                                R"("until":"2099-01-01T00:00:00Z"})",
                                0600, 0700));
  auto stale = pc.leaser();
  EXPECT_EQ(stale->acquire(kBg, false, pc.log.log(), pc.spec), "198.19.200.1/15");
  stale->renew(kBg, pc.log.log());
  // renew asks for a restart and takes no new address itself; that is left to the next bring-up.
  EXPECT_TRUE(stale->relaunchAsked());
  EXPECT_FALSE(stale->held().held());
  EXPECT_FALSE(std::filesystem::exists(pc.file()));
  EXPECT_THAT(pc.log.Lines(), Contains(HasSubstr("vip lease: the router no longer leases "
                                                 "198.19.200.1/15 to this flock")));
}

TEST_F(LeaserNetns, TheRouterOffersTheHostsOwnAddress) {
  if (!inside()) {
    serve({"--no-ping", "--dhcp-host=" + internal::deriveMAC("flock-1", "svc") + ",198.18.0.20"});
    return runInside();
  }
  Pc pc;
  auto l = pc.leaser();
  EXPECT_EQ(l->acquire(kBg, true, pc.log.log(), pc.spec), "");
  EXPECT_TRUE(l->refused());
  EXPECT_EQ(l->refusal().first,
            "your router leases Pelmor nothing of its own: it offered 198.18.0.20, the address "
            "of the machine Pelmor runs on");
  // The /15 is read from the PC's interface; the fallback would have said /24.
  EXPECT_THAT(l->refusal().second, HasSubstr("`pelmor config set vip <address>/15`"));
  testing::ProbeNotifier n;
  // Two passes with one standing refusal must give one alert, as the first pass marks it as
  // raised.
  l->tick(kBg, nullptr, {}, &n, pc.log.log());
  l->tick(kBg, nullptr, {}, &n, pc.log.log());
  ASSERT_EQ(n.Got().size(), 1u);
  EXPECT_EQ(n.Got()[0].kind, "open");
  // The household names an address: the alert resolves.
  pc.cfg.vip->set("198.18.1.5/15");
  l->clear();
  l->tick(kBg, nullptr, {}, &n, pc.log.log());
  ASSERT_EQ(n.Got().size(), 2u);
  EXPECT_EQ(n.Got()[1].kind, "resolved");
}

}  // namespace
}  // namespace pelmor::host
