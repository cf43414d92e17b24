/*
 * Runs bringUp end to end against a scripted guest that answers on a unix control socket, and
 * checks which verbs arrive, what they carry, what is logged and how each failure is told apart.
 * The fixture holds a configuration for a lone primary node; a test changes it, starts the guest
 * and calls Run, which derives the guest spec from the configuration as it stands at that moment.
 * The fake machine starts nothing, so a test that expects a channel has to call StartGuest before
 * Run. A successful result hands an open client to the test, while the failure tests wait for the
 * host's side to close.
 */
#include "agent/host/guest/bring_up.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/host/core/beat.h"
#include "agent/host/flock/mesh_cache.h"
#include "agent/host/flock/pair.h"
#include "agent/host/machine/guest_spec.h"
#include "testing/fake_clock.h"
#include "testing/guestagent/client/socket_guest.h"
#include "testing/log_capture.h"
#include "testing/scripted_runner.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;
using testing::GuestAnswer;
using testing::SeenRequest;

const base::Context kCtx = base::Context::Background();
// Upper bound in real time, so a channel left open or a beat that never comes fails the test
// instead of hanging it.
constexpr base::Duration kClosedWithin = 5s;

// Replaces the VM side of the bring-up: it only counts calls and hands out handles. The process
// that would answer on the control socket is the separate SocketGuest.
class FakeMachine final : public GuestMachine {
 public:
  // Chooses the path through bringUp: true leads to Adopt and a reconnect, false to Launch.
  bool running = false;
  // When set, Launch fails with this error and no handle is made.
  std::optional<base::Error> launch_error;
  int launches = 0;
  int adopts = 0;

  bool Running(const base::Context&, const platform::QEMUSpec&) override { return running; }
  platform::Guest Adopt(const platform::QEMUSpec& spec) override {
    ++adopts;
    return Handle(spec);
  }
  base::Result<platform::Guest> Launch(const base::Context&,
                                       const platform::QEMUSpec& spec) override {
    // Counted before the error check, so a refused launch counts as an attempt too.
    ++launches;
    if (launch_error) return base::Fail(*launch_error);
    return Handle(spec);
  }

 private:
  // Both paths build the handle from the spec's sockets, which lets a test compare the handle's
  // control socket with the configured one.
  static platform::Guest Handle(const platform::QEMUSpec& spec) {
    return platform::Guest(spec.control_sock, spec.qmp_sock, std::string(platform::kGuestUnit),
                           nullptr);
  }
};

drbd::Peer Diskful(std::string name, int id) {
  return drbd::Peer{std::move(name), id, "10.0.0." + std::to_string(id + 1) + ":7789",
                    "/dev/mapper/pelmorvol-data", ""};
}

// Answers every verb; drbd.status quorate.
GuestAnswer Cooperative(const SeenRequest& request) {
  // The greeting needs a real body, because the bundle name and the capabilities that get logged
  // come out of it.
  if (request.verb == "hello") return GuestAnswer::Ok(std::string(testing::kTestHello));
  // Quorate on the first question, so a test with a promoter passes the quorum wait without
  // polling.
  if (request.verb == "drbd.status") return GuestAnswer::Ok(R"({"quorate":true})");
  return GuestAnswer::Ok();
}

class BringUpHostTest : public ::testing::Test {
 protected:
  // The starting point is a mesh with node-a as its sole member, no promoter and no network
  // settings. Tests add just what they are about.
  BringUpHostTest() {
    config_.node = "node-a";
    config_.role = "primary";
    config_.accel = "tcg";
    config_.control_sock = dir_.Path("control.sock");
    // Nothing answers there: the acceleration log says it could not ask.
    config_.qmp_sock = dir_.Path("qmp.sock");
    config_.data_disk = dir_.Path("data.img");
    config_.resource = {"r0", "/dev/drbd0", {Diskful("node-a", 0)}};
    config_.data_encryption = "auto";
    // Long enough not to end the ordinary tests. Those about the budget running out shorten it.
    config_.bring_up_budget = 1min;
    // The zone name is expected to come from the link's target, the part after zoneinfo/. symlink
    // succeeds whether or not that target exists.
    EXPECT_EQ(::symlink("/usr/share/zoneinfo/Europe/Berlin", dir_.Path("localtime").c_str()), 0);
  }

  // Listens on the path that bringUp dials and sets the script before returning, so even the first
  // request finds its answer.
  void StartGuest(testing::SocketGuest::Script script = Cooperative) {
    guest_.emplace(config_.control_sock);
    guest_->Answer(std::move(script));
  }

  // Reads clock_ at the time of the call, so a test that wants real waits must change it before
  // Run. The default routes refuse every command; the lease callback and the witness stay unset
  // unless the test fills them in.
  BringUpDeps Deps(platform::Routes routes = platform::Routes::Unsupported()) {
    ChannelWaits waits;
    waits.clock = clock_;
    return BringUpDeps{machine_, routes, waits, dir_.Path("localtime")};
  }

  base::Result<BroughtUp> Run(const base::Context& ctx = kCtx) { return Run(ctx, Deps()); }
  base::Result<BroughtUp> Run(const base::Context& ctx, const BringUpDeps& deps) {
    // The spec is built here and not in the constructor, so changes a test made to config_ are in
    // it.
    return bringUp(config_, ctx, internal::baseGuestSpec(config_, 0), logs_.log(), deps);
  }

  // Needs the whole line to match; use LoggedStart where the tail varies, as with system error
  // texts.
  bool Logged(std::string_view line) {
    std::vector<std::string> lines = logs_.Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool LoggedStart(std::string_view start) {
    for (const std::string& line : logs_.Lines()) {
      if (line.starts_with(start)) return true;
    }
    return false;
  }

  // Declared first and therefore destroyed last: the guest, declared at the end, is gone before
  // the folder that holds its socket.
  testing::TempDir dir_;
  Config config_;
  FakeMachine machine_;
  testing::FakeClock fake_clock_;
  // Points at the fake clock, which records sleeps, until a test swaps in the real one.
  base::Clock* clock_ = &fake_clock_;
  testing::LogCapture logs_;
  std::optional<testing::SocketGuest> guest_;
};

// Each case starts from the same base configuration and a new guest. The first three verbs are
// common to all, so a case lists only what follows: the lone promoter case expects hello,
// sys.hostname, sys.timezone, storage.node, chain.start, drbd.status.
TEST_F(BringUpHostTest, TheVerbsFollowTheConfiguration) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::vector<std::string> tail;  // after hello, sys.hostname, sys.timezone
  };
  const std::vector<std::string> promoter{"pelmor-primary-storage.service"};
  const std::vector<Case> cases{
      {"no address, no devices: no network configuration", [](Config&) {}, {"storage.node"}},
      {"a service address alone",
       [](Config& c) {
         // The address is set both in the plain field and in the shared holder. The holder is new
         // for this case because copies of a Config share it through the pointer; setting the
         // address on the existing one would leak it into the cases that follow.
         c.vip_addr = "192.168.1.5/24";
         c.vip = std::make_shared<SharedVIP>();
         c.vip->set(c.vip_addr);
       },
       {"net.configure", "storage.node"}},
      {"a system device alone",
       [](Config& c) { c.system_dev = "eth0"; },
       {"net.configure", "storage.node"}},
      {"a service device alone",
       [](Config& c) { c.vip_dev = "eth1"; },
       {"net.configure", "storage.node"}},
      {"a flock name", [](Config& c) { c.flock_name = "home"; }, {"net.mdnsname", "storage.node"}},
      {"a promoter on a lone node starts the chain and waits for quorum",
       [&](Config& c) { c.promoter = promoter; },
       {"storage.node", "chain.start", "drbd.status"}},
      {"a promoter on a replicated node hands the start to the reactor",
       [&](Config& c) {
         // The second member with a disk is what turns chain.start into drbd.reactor.start; the
         // promoter list is the same as in the case above.
         c.promoter = promoter;
         c.resource.peers.push_back(Diskful("node-b", 1));
       },
       {"storage.node", "drbd.reactor.start", "drbd.status"}},
      {"no promoter on a replicated node: nothing started, no quorum wait",
       [](Config& c) { c.resource.peers.push_back(Diskful("node-b", 1)); },
       {"storage.node"}},
  };
  // Kept aside so that no case inherits the changes of the one before it.
  const Config base = config_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_ = base;
    c.change(config_);
    // The old guest goes first, as the new one takes the same socket path and must start with an
    // empty list of verbs.
    guest_.reset();
    StartGuest();
    base::Result<BroughtUp> up = Run();
    ASSERT_TRUE(up.has_value()) << up.error().message();
    // Also true for the cases without a promoter, where drbd.status is not asked at all: no quorum
    // wait counts as quorate.
    EXPECT_TRUE(up->quorate);
    std::vector<std::string> want{"hello", "sys.hostname", "sys.timezone"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(guest_->Verbs(), want);
    up->client->client().Close();
  }
}

// With no service address named, a launched guest gets the leased one, marked as held by the host.
TEST_F(BringUpHostTest, ALaunchedGuestTakesTheLeasedAddress) {
  config_.vip_dev = "eth1";
  nic::Spec bridged;
  bridged.parent = "Pelmor bridge";
  bridged.bridge = true;
  config_.net->Set(bridged);
  std::vector<bool> asked;
  BringUpDeps deps = Deps();
  // Records the flag of each call and returns an address plus a mark that the host holds its
  // lease. The two must turn up as vip_addr and vip_lease in the payload.
  deps.vip_lease = [&](const base::Context&, bool fresh) {
    asked.push_back(fresh);
    return std::pair<std::string, bool>{"198.18.1.10/15", true};
  };
  StartGuest();
  base::Result<BroughtUp> up = Run(kCtx, deps);
  ASSERT_TRUE(up.has_value()) << up.error().message();
  // Exactly one call, and with the fresh flag set.
  EXPECT_EQ(asked, std::vector<bool>{true});
  std::vector<SeenRequest> seen = guest_->Seen();
  // Guards the index below: net.configure is the fourth request, after hello, sys.hostname and
  // sys.timezone.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[3].verb, "net.configure");
  EXPECT_THAT(seen[3].payload,
              ::testing::HasSubstr(R"("vip_addr":"198.18.1.10/15","vip_lease":true)"));
  up->client->client().Close();

  // A named address is never leased.
  config_.vip->set("192.168.1.5/24");
  guest_.reset();
  StartGuest();
  base::Result<BroughtUp> named = Run(kCtx, deps);
  ASSERT_TRUE(named.has_value()) << named.error().message();
  // Still the single entry from the first run. The callback was offered again through the same
  // deps and was not called.
  EXPECT_EQ(asked.size(), 1u);
  named->client->client().Close();
}

// Sets every network field at once and compares the payloads literally, so a renamed, reordered or
// additional JSON field fails here.
TEST_F(BringUpHostTest, ALaunchedGuestIsGreetedConfiguredAndConverges) {
  config_.system_dev = "eth0";
  config_.system_cidr = "10.77.3.2/24";
  config_.system_host_cidr = "10.77.3.1/24";
  config_.vip_dev = "eth1";
  config_.vip_addr = "192.168.1.5/24";
  config_.vip->set(config_.vip_addr);
  config_.vip_parent = "enp3s0";
  config_.witness_tap = "tap-wit";
  config_.witness_dev = "eth2";
  config_.witness_cidr = "10.88.3.2/24";
  config_.pod_subnet = "10.99.0.0/16";
  config_.flock_id = "flock-1";
  config_.flock_name = "home";
  testing::ScriptedRunner runner;
  // The MAC in this output is the source of priv_host_mac in the net.configure payload checked
  // below.
  runner.Expect({"ip", "link", "show", "tap-wit"})
      .Output("7: tap-wit: <BROADCAST> mtu 1500\n    link/ether 52:54:00:aa:bb:cc brd ff:ff\n");
  runner.Expect({"ip", "neigh", "replace", "10.77.3.2", "lladdr",
                 internal::deriveMAC("node-a", "wit"), "dev", "tap-wit", "nud", "permanent"});
  // A route to the single guest address, with the host's own address on that network as source,
  // again stripped of its /24.
  runner.Expect({"ip", "route", "replace", "10.77.3.2/32", "dev", "tap-wit", "src", "10.77.3.1"});
  StartGuest();

  base::Result<BroughtUp> up = Run(kCtx, Deps(platform::Routes(runner)));
  ASSERT_TRUE(up.has_value()) << up.error().message();
  EXPECT_EQ(machine_.launches, 1);
  EXPECT_EQ(machine_.adopts, 0);
  EXPECT_EQ(up->guest.ControlSock(), config_.control_sock);
  // Fails if one of the three expected commands was not run.
  EXPECT_TRUE(runner.Verify().has_value()) << runner.Verify().error().message();

  std::vector<SeenRequest> seen = guest_->Seen();
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[1].payload, R"({"name":"node-a"})");
  EXPECT_EQ(seen[2].payload, R"({"zone":"Europe/Berlin"})");
  EXPECT_EQ(seen[3].verb, "net.configure");
  // The host holds no lease of the service address: "vip_lease" stays out.
  EXPECT_EQ(seen[3].payload,
            R"({"dev":"eth0","cidr":"10.77.3.2/24","vip_dev":"eth1","vip_addr":"192.168.1.5/24",)"
            R"("priv_dev":"eth2","priv_cidr":"10.88.3.2/24","priv_host_ip":"10.77.3.1",)"
            R"("priv_host_mac":"52:54:00:aa:bb:cc","pod_subnet":"10.99.0.0/16",)"
            R"("vip_parent":"enp3s0","vip_mac":")" +
                internal::deriveMAC("flock-1", "svc") + R"("})");
  // The announced name is flock_name, while the service MAC above derives from flock_id. The two
  // values differ here so that a mix-up shows.
  EXPECT_EQ(seen[4].payload, R"({"name":"home"})");
  EXPECT_EQ(seen[5].verb, "storage.node");

  EXPECT_TRUE(Logged(R"(guest bundle "test-bundle", 1 capabilities)"));
  EXPECT_TRUE(LoggedStart("could not ask qemu which accelerator is in use ("));
  EXPECT_TRUE(Logged("timezone: the guest runs on Europe/Berlin"));
  EXPECT_TRUE(Logged("CONVERGED node=node-a role=primary"));
  // The client is the caller's and still talks to the guest.
  EXPECT_EQ(up->client->Bundle(), "test-bundle");
  // A further request succeeds, so the channel is still open after bringUp has returned.
  EXPECT_TRUE(up->client->client().SetHostname(kCtx, "again").has_value());
}

// A tree stays if one of the links qemu, qemu.next or guest points to it. Here qemu keeps 8.2 and
// qemu.next keeps 9.0, so 8.0 goes; guest keeps guest-2, so guest-1 goes.
TEST_F(BringUpHostTest, ALaunchPrunesTheTreesNoLinkKeeps) {
  config_.update_base = dir_.Path("agent");
  config_.update_run_dir = dir_.Path("run");
  for (const char* tree :
       {"agent/qemu-8.0", "agent/qemu-8.2", "agent/qemu-9.0", "agent/guest-1", "agent/guest-2"}) {
    // A file in each tree means that pruning has to remove folders that are not empty.
    dir_.WriteFile(std::string(tree) + "/keep", "");
  }
  ASSERT_EQ(::symlink(dir_.Path("agent/qemu-8.2").c_str(), dir_.Path("agent/qemu").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Path("agent/qemu-9.0").c_str(), dir_.Path("agent/qemu.next").c_str()),
            0);
  ASSERT_EQ(::symlink(dir_.Path("agent/guest-2").c_str(), dir_.Path("agent/guest").c_str()), 0);
  StartGuest();
  ASSERT_TRUE(Run().has_value());
  EXPECT_TRUE(Logged("pruned old qemu trees [qemu-8.0]"));
  EXPECT_TRUE(Logged("pruned old guest bundle trees [guest-1]"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("agent/qemu-8.0")));
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("agent/qemu-8.2")) &&
              std::filesystem::exists(dir_.Path("agent/qemu-9.0")));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("agent/guest-1")));
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("agent/guest-2")));
}

TEST_F(BringUpHostTest, AFailedPruneIsLoggedAndTheBringUpGoesOn) {
  // A plain file where the base folder belongs makes both prunes fail, the one for qemu and the
  // one for the guest bundles.
  dir_.WriteFile("agent", "not a folder");
  config_.update_base = dir_.Path("agent");
  StartGuest();
  ASSERT_TRUE(Run().has_value());
  EXPECT_TRUE(LoggedStart("pruning old qemu trees: "));
  EXPECT_TRUE(LoggedStart("pruning old guest bundle trees: "));
}

// The guest is already listening, so the first attempt connects. The verbs after it are the same
// as for a launched guest; only the launch and its bundle log line are absent.
TEST_F(BringUpHostTest, ARunningGuestIsReAdoptedAndReconnectedAfterOneSecond) {
  machine_.running = true;
  StartGuest();
  base::Result<BroughtUp> up = Run();
  ASSERT_TRUE(up.has_value()) << up.error().message();
  EXPECT_EQ(machine_.launches, 0);
  EXPECT_EQ(machine_.adopts, 1);
  // Must hold before front() is called, which is undefined on an empty vector.
  ASSERT_FALSE(fake_clock_.Sleeps().empty());
  EXPECT_EQ(fake_clock_.Sleeps().front(), 1s);
  EXPECT_TRUE(Logged("re-adopting running guest (pelmor-guest.service)"));
  EXPECT_TRUE(Logged("control channel reconnected (attempt 1)"));
  EXPECT_FALSE(LoggedStart("guest bundle "));
  EXPECT_EQ(guest_->Verbs(),
            (std::vector<std::string>{"hello", "sys.hostname", "sys.timezone", "storage.node"}));
}

// The script refuses every verb, yet only hello may arrive: without a greeting no further step is
// sent.
TEST_F(BringUpHostTest, AFailedGreetingIsANoChannelFailureAndClosesTheChannel) {
  StartGuest([](const SeenRequest&) { return GuestAnswer::Fail("hello: broken"); });
  base::Result<BroughtUp> up = Run();
  ASSERT_FALSE(up.has_value());
  // Callers tell this failure from a failed step by the error's kind, not by its text.
  EXPECT_TRUE(up.error().Is(kErrNoChannel));
  EXPECT_EQ(up.error().message(),
            "host: bring-up: host: control channel never came up: guestagent: handshake: "
            "hello: broken");
  EXPECT_EQ(guest_->Verbs(), std::vector<std::string>{"hello"});
  EXPECT_TRUE(guest_->WaitHostClosed(1, kClosedWithin));
  // Said even though the greeting failed.
  EXPECT_TRUE(LoggedStart("could not ask qemu which accelerator is in use ("));
  EXPECT_FALSE(LoggedStart("CONVERGED"));
}

// The guest accepts the request and never replies, so nothing but the end of the 300 ms budget can
// finish the handshake.
TEST_F(BringUpHostTest, ALaunchedGuestThatNeverAnswersIsANoChannelFailure) {
  config_.bring_up_budget = 300ms;
  StartGuest([](const SeenRequest&) { return GuestAnswer::Silent(); });
  base::Result<BroughtUp> up = Run();
  ASSERT_FALSE(up.has_value());
  EXPECT_TRUE(up.error().Is(kErrNoChannel)) << up.error().message();
  EXPECT_EQ(up.error().message(),
            "host: bring-up: host: control channel never came up: guestagent: handshake: "
            "context deadline exceeded");
  EXPECT_TRUE(guest_->WaitHostClosed(1, kClosedWithin));
}

// No guest is started, so nothing listens on the socket and the dial itself fails.
TEST_F(BringUpHostTest, AnAdoptedGuestThatNeverAnswersIsANoChannelFailure) {
  // Real waits: the first reconnect comes after 1 s, the budget ends before the second.
  clock_ = &base::RealClock();
  config_.bring_up_budget = 1500ms;
  machine_.running = true;
  base::Result<BroughtUp> up = Run();
  ASSERT_FALSE(up.has_value());
  EXPECT_TRUE(up.error().Is(kErrNoChannel)) << up.error().message();
  // Without the bring-up and handshake parts seen in the greeting tests, as no connection was ever
  // made.
  EXPECT_EQ(up.error().message(), "host: control channel never came up: context deadline exceeded");
  EXPECT_TRUE(LoggedStart("reconnect attempt 1 failed: dial unix "));
}

// Running out of budget while waiting for quorum is a success with quorate false, unlike the
// caller's own cancellation in the next test, which is a failure.
TEST_F(BringUpHostTest, NoQuorumWithinTheBudgetLeavesTheChannelUpForTheCaller) {
  clock_ = &base::RealClock();
  config_.bring_up_budget = 1200ms;
  config_.promoter = {"pelmor-primary-storage.service"};
  config_.resource.peers.push_back(Diskful("node-b", 1));
  StartGuest([](const SeenRequest& request) {
    if (request.verb == "drbd.status") return GuestAnswer::Ok(R"({"quorate":false})");
    return Cooperative(request);
  });
  base::Result<BroughtUp> up = Run();
  ASSERT_TRUE(up.has_value()) << up.error().message();
  EXPECT_FALSE(up->quorate);
  // A lower bound, so a slow machine still passes; two questions are enough to show that the wait
  // polls.
  std::vector<std::string> verbs = guest_->Verbs();
  // At once, after 500 ms and after 1 s.
  EXPECT_GE(std::count(verbs.begin(), verbs.end(), "drbd.status"), 2);
  EXPECT_FALSE(LoggedStart("CONVERGED"));
  // The budget is spent by now, so this also shows that the client does not depend on the
  // bring-up's deadline.
  EXPECT_TRUE(up->client->client().SetHostname(kCtx, "again").has_value());
}

TEST_F(BringUpHostTest, TheCallerEndingDuringTheQuorumWaitIsAFailure) {
  config_.promoter = {"pelmor-primary-storage.service"};
  auto [ctx, cancel] = base::WithCancel(kCtx);
  // The counter lives in the mutable lambda and counts only drbd.status requests.
  StartGuest([&, n = 0](const SeenRequest& request) mutable {
    if (request.verb != "drbd.status") return Cooperative(request);
    // Cancels on the second question, when the wait is certainly polling. The answer stays false,
    // so only the cancelled context can end it.
    if (++n == 2) cancel();
    return GuestAnswer::Ok(R"({"quorate":false})");
  });
  base::Result<BroughtUp> up = Run(ctx);
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().message(), "host: bring-up: context canceled");
  EXPECT_TRUE(guest_->WaitHostClosed(1, kClosedWithin));
}

// Each verb in turn is the one refused. The failure must carry that refusal, must not count as a
// missing channel, must close the channel and must be the last thing sent.
TEST_F(BringUpHostTest, AFailedStepClosesTheChannel) {
  const std::vector<std::string> verbs{"sys.hostname", "net.configure", "net.mdnsname",
                                       "storage.node", "chain.start"};
  // These settings make every listed verb part of the sequence: the address brings net.configure,
  // the flock name net.mdnsname, and the promoter on a lone node chain.start.
  config_.vip_addr = "192.168.1.5/24";
  config_.vip->set(config_.vip_addr);
  config_.flock_name = "home";
  config_.promoter = {"pelmor-primary-storage.service"};
  // Closed connections add up over the loop, because one guest serves all rounds: the first round
  // waits for 1, the fifth for 5.
  int closed = 0;
  for (const std::string& verb : verbs) {
    SCOPED_TRACE(verb);
    if (!guest_) StartGuest();
    // Replaces the script on the running guest, so its connection count goes on.
    guest_->Answer([verb](const SeenRequest& request) {
      return request.verb == verb ? GuestAnswer::Fail(verb + " refused") : Cooperative(request);
    });
    base::Result<BroughtUp> up = Run();
    ASSERT_FALSE(up.has_value());
    EXPECT_EQ(up.error().message(), "host: bring-up: " + verb + " refused");
    EXPECT_FALSE(up.error().Is(kErrNoChannel));
    EXPECT_TRUE(guest_->WaitHostClosed(++closed, kClosedWithin));
    ASSERT_FALSE(guest_->Verbs().empty());
    EXPECT_EQ(guest_->Verbs().back(), verb);
  }
}

// Both failures must come before the host dials. A guest is listening all the same, so that an
// early connection would be counted.
TEST_F(BringUpHostTest, FailuresBeforeAnyChannel) {
  struct Case {
    std::string name;
    std::function<void(Config&, FakeMachine&)> change;
    std::string error;
  };
  const std::vector<Case> cases{
      {"launch", [](Config&, FakeMachine& m) { m.launch_error = base::Error("qemu refused"); },
       "host: launch guest: qemu refused"},
      {"storage", [](Config& c, FakeMachine&) { c.diskless = true; },
       "host: node node-a: a diskless node in a mesh with 1 diskful member(s) has nothing to "
       "arbitrate between"},
  };
  StartGuest();
  const Config base = config_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_ = base;
    // A new machine drops the launch error set by the case before.
    machine_ = FakeMachine();
    c.change(config_, machine_);
    base::Result<BroughtUp> up = Run();
    ASSERT_FALSE(up.has_value());
    EXPECT_EQ(up.error().message(), c.error);
    EXPECT_FALSE(up.error().Is(kErrNoChannel));
  }
  // Checked once after the loop, for both cases together.
  EXPECT_EQ(guest_->Connections(), 0);
}

// Counts the beats that reach the warden.
class CountingEvent final : public BeatEvent {
 public:
  // Called by the beat while the guest's script may be waiting in WaitForOne, hence the lock
  // around the counter.
  base::Status Signal() override {
    std::lock_guard lock(mu);
    ++signals;
    changed.notify_all();
    return {};
  }
  base::Result<bool> TryWait() override { return false; }
  // Tests the counter and not the notification, so a beat that came before the wait counts and a
  // spurious wake-up does not. Returns false on timeout.
  bool WaitForOne(base::Duration timeout) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, timeout, [&] { return signals > 0; });
  }

  // Guards signals.
  std::mutex mu;
  std::condition_variable changed;
  int signals = 0;
};

TEST_F(BringUpHostTest, TheWatchdogIsLeasedWhileTheBringUpRuns) {
  auto event = std::make_unique<CountingEvent>();
  // Taken before the event moves into the beat, which owns it from then on. The pointer is good
  // only while the beat lives, which covers the whole of Run.
  CountingEvent* beats = event.get();
  // Real time at 10 ms, so a beat is due long before the five seconds of the guest's wait are
  // over.
  Beat beat(std::move(event), base::Logf::Discard(), base::RealClock(), 10ms);
  config_.beat = &beat;
  // The guest takes its time over the storage until the agent has beaten at least once.
  StartGuest([beats](const SeenRequest& request) {
    // Holds storage.node back until a beat arrives. Without beats during the bring-up the step is
    // refused after the wait, and Run fails instead of hanging.
    if (request.verb == "storage.node" && !beats->WaitForOne(kClosedWithin)) {
      return GuestAnswer::Fail("no beat during the bring-up");
    }
    return Cooperative(request);
  });
  base::Result<BroughtUp> up = Run();
  ASSERT_TRUE(up.has_value()) << up.error().message();
}

// The fixture's default routes refuse the neighbour command, and the bring-up must still converge.
TEST_F(BringUpHostTest, AFailedNodeRouteIsLoggedAndTheBringUpGoesOn) {
  config_.system_cidr = "10.77.3.2/24";
  config_.system_host_cidr = "10.77.3.1/24";
  config_.witness_tap = "tap-wit";
  config_.system_dev = "eth0";
  StartGuest();
  base::Result<BroughtUp> up = Run();
  ASSERT_TRUE(up.has_value()) << up.error().message();
  std::vector<std::string> lines = logs_.Lines();
  // Matched at both ends because the derived MAC stands in between. Exactly one such line may
  // appear.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("node route: platform: ip neigh replace ") &&
                                   line.ends_with(
                                       ": unsupported operation:  -- this host cannot reach its "
                                       "guest at 10.77.3.2");
                          }),
            1);
  EXPECT_TRUE(Logged("CONVERGED node=node-a role=primary"));
}

}  // namespace
}  // namespace pelmor::host

namespace pelmor::host {
namespace {

// Keeps the specs it is given, starts no process and reports success.
class RecordingWitness final : public witnessStarter {
 public:
  std::vector<platform::ForwarderSpec> started;
  base::Status StartForwarder(const base::Context&, const platform::ForwarderSpec& s) override {
    started.push_back(s);
    return {};
  }
};

// Empty when no storage.node was sent. A check that something is absent would pass on that, so
// each run below also checks for something present in the same payload.
std::string StoragePayload(const std::vector<SeenRequest>& seen) {
  for (const SeenRequest& r : seen) {
    if (r.verb == "storage.node") return r.payload;
  }
  return "";
}

// The recorded mesh and the convert intent at bring-up: a lone node carries the intent and
// spends it; a replicated mesh overrides it; a witness mesh gets its hop back.
TEST_F(BringUpHostTest, TheRecordedMeshAndTheConvertIntent) {
  config_.mesh_cache = dir_.Path("state/mesh.json");
  config_.forwarder_bin = "/opt/fwd";
  config_.witness_cert = "/etc/w.crt";
  config_.witness_key = "/etc/w.key";
  config_.witness_ca = "/etc/ca.pem";
  api::MeshSpec lone;
  lone.resource = "r0";
  lone.device = "/dev/drbd0";
  // Two peers but one disk: the entry for w has an empty disk, so the mesh still counts as a lone
  // node.
  lone.peers = std::vector<api::MeshPeer>{{"node-a", 0, "10.0.0.1:7789", Diskful("", 0).disk},
                                          {"w", 2, "10.0.0.3:7789", ""}};
  lone.witness =
      api::MeshWitness{"eth3", "10.8.0.2/24", "10.8.0.2:7790", "w.example:443", "w.example"};
  // The peers with the witness reach the bring-up only through this record; config_ itself still
  // lists node-a alone.
  ASSERT_TRUE(cacheMesh(config_, lone, logs_.log()));
  ASSERT_TRUE(writeConvertIntent(config_, "disable"));
  StartGuest();
  RecordingWitness witness;
  BringUpDeps deps = Deps();
  deps.witness = &witness;
  base::Result<BroughtUp> up = Run(kCtx, deps);
  ASSERT_TRUE(up.has_value()) << up.error().message();
  EXPECT_THAT(StoragePayload(guest_->Seen()), ::testing::HasSubstr(R"("convert":"disable")"));
  // The intent is spent by the bring-up that carried it, so the next one would not convert again.
  EXPECT_EQ(convertIntent(config_), "");
  EXPECT_TRUE(
      Logged(R"(storage: carrying the one-shot convert intent "disable" into this bring-up)"));
  // A flock that ended with its witness still listed runs alone: no witness link, no hop.
  EXPECT_THAT(StoragePayload(guest_->Seen()), ::testing::Not(::testing::HasSubstr("10.8.0.2")));
  EXPECT_TRUE(witness.started.empty());
  up->client->client().Close();

  // Two members with a disk: the stale intent is dropped, nothing is converted, the hop is back.
  lone.peers->insert(lone.peers->begin() + 1, {"node-b", 1, "10.0.0.2:7789", Diskful("", 0).disk});
  ASSERT_TRUE(cacheMesh(config_, lone, logs_.log()));
  // Written anew, since the first run used it up and the second needs one to drop.
  ASSERT_TRUE(writeConvertIntent(config_, "disable"));
  guest_.reset();
  StartGuest();
  base::Result<BroughtUp> again = Run(kCtx, deps);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_THAT(StoragePayload(guest_->Seen()), ::testing::Not(::testing::HasSubstr("convert")));
  EXPECT_THAT(StoragePayload(guest_->Seen()), ::testing::HasSubstr(R"("replicated":true)"));
  EXPECT_EQ(convertIntent(config_), "");
  EXPECT_TRUE(
      Logged(R"(storage: dropping a convert intent "disable" that a replicated mesh overrides)"));
  // The recorder is shared by both runs and was empty after the first, so this start belongs to
  // the second.
  ASSERT_EQ(witness.started.size(), 1u);
  // The forwarder listens on the address the mesh gives for the peer w, so the storage reaches the
  // witness as if it were that peer.
  EXPECT_EQ(witness.started[0].listen, "10.0.0.3:7789");
  EXPECT_EQ(witness.started[0].target, "w.example:443");
  again->client->client().Close();
}

}  // namespace
}  // namespace pelmor::host
