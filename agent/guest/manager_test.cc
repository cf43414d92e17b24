/*
 * Runs the manager against FakeControl, which answers from preset members and records what it was
 * asked. The readiness tests compare both questions over a table of cluster states and count the
 * health calls, so that a right answer reached by a needless probe fails too. The waiting tests
 * use a fake clock and check its recorded sleeps or the number of polls. The maintenance tests
 * check which context reaches the reactor calls, measured against the real steady clock.
 */
#include "agent/guest/manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "agent/guest/test_support.h"
#include "testing/fake_clock.h"

namespace pelmor::guest {
namespace {

using namespace std::chrono_literals;
using testing::FakeControl;

// The flags are given in the order primary, quorate, diskful, uptodate; four bools in a row
// compile in any order, so a swapped pair goes unnoticed.
guestagent::Cluster Quorum(bool primary, bool quorate, bool diskful, bool uptodate) {
  guestagent::Cluster c;
  c.primary = primary;
  c.quorate = quorate;
  c.diskful = diskful;
  c.uptodate = uptodate;
  return c;
}

// A Result<bool> as one comparable word: "true", "false" or "error".
std::string Word(const base::Result<bool>& r) {
  if (!r) return "error";
  return *r ? "true" : "false";
}

// One row: the guest's state, then for OSReady and OSReadyServing the expected word and whether
// the guest's AppHealth is called.
struct ReadyCase {
  std::string name;
  std::string resource;
  bool diskless = false;
  std::optional<guestagent::Cluster> cluster;  // none: the read fails
  bool healthy = true;                         // the guest's health answer
  std::string os_ready;
  bool os_ready_probes;
  std::string serving;
  bool serving_probes;
};

// The rows where the two questions differ are nodes that serve nothing: the up-to-date secondary,
// the primary without quorum and the diskless secondary. Their health answer is set to false, so a
// true from OSReady shows that it did not come from the probe.
TEST(ManagerReadiness, DecisionTable) {
  const std::vector<ReadyCase> cases = {
      {"no resource, healthy", "", false, std::nullopt, true, "true", true, "true", true},
      {"no resource, unhealthy", "", false, std::nullopt, false, "false", true, "false", true},
      {"diskless without resource has no URL", "", true, std::nullopt, true, "false", false,
       "false", false},
      {"cluster read fails", "r0", false, std::nullopt, true, "error", false, "error", false},
      {"primary catching up", "r0", false, Quorum(true, true, true, false), true, "false", false,
       "false", false},
      {"secondary catching up", "r0", false, Quorum(false, true, true, false), true, "false", false,
       "false", false},
      {"secondary up to date", "r0", false, Quorum(false, true, true, true), false, "true", false,
       "false", false},
      {"primary without quorum", "r0", false, Quorum(true, false, true, true), false, "true", false,
       "false", false},
      {"diskless secondary with resource", "r0", true, Quorum(false, true, false, false), false,
       "true", false, "false", false},
      {"primary serving, healthy", "r0", false, Quorum(true, true, true, true), true, "true", true,
       "true", true},
      {"primary serving, unhealthy", "r0", false, Quorum(true, true, true, true), false, "false",
       true, "false", true},
      {"diskless primary is not catching up", "r0", false, Quorum(true, true, false, false), true,
       "true", true, "true", true},
  };
  for (const ReadyCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctl = std::make_shared<FakeControl>();
    ctl->cluster = c.cluster;
    // The bool turns into a set optional, so the guest has an answer ready in every row and the
    // host probe is not reached.
    ctl->health = c.healthy;
    Config cfg;
    cfg.resource = c.resource;
    cfg.diskless = c.diskless;
    cfg.health_url = "http://10.0.0.7/healthz";
    Manager m = NewManager(ctl, cfg);

    EXPECT_EQ(Word(m.OSReady(base::Context::Background())), c.os_ready);
    EXPECT_EQ(ctl->health_urls.size(), c.os_ready_probes ? 1u : 0u);
    // Cleared so that the next count covers OSReadyServing alone.
    ctl->health_urls.clear();
    EXPECT_EQ(Word(m.OSReadyServing(base::Context::Background())), c.serving);
    EXPECT_EQ(ctl->health_urls.size(), c.serving_probes ? 1u : 0u);
    // Without a resource no cluster read is made, and front() on the empty list would be
    // undefined.
    if (!c.resource.empty()) {
      EXPECT_EQ(ctl->resources.front(), "r0");
    }
  }
}

TEST(ManagerReadiness, TheClusterErrorIsReported) {
  auto ctl = std::make_shared<FakeControl>();
  Config cfg;
  cfg.resource = "r0";
  Manager m = NewManager(ctl, cfg);
  base::Result<bool> r = m.OSReady(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "guestfirmware: control channel down");
}

TEST(ManagerReadiness, TheURLFromTheServiceAddress) {
  auto ctl = std::make_shared<FakeControl>();
  ctl->health = true;
  // The device holds an address with its prefix length; the URL expected below has the address
  // without it and the path /healthz.
  ctl->vips["eth1"] = "10.0.0.7/24";
  Config cfg;
  cfg.vip_dev = "eth1";
  Manager m = NewManager(ctl, cfg);
  EXPECT_EQ(Word(m.OSReady(base::Context::Background())), "true");
  EXPECT_EQ(ctl->health_urls, std::vector<std::string>{"http://10.0.0.7/healthz"});

  ctl->vips["eth1"] = "";  // nothing held there: the configured (empty) URL stands
  ctl->health_urls.clear();
  EXPECT_EQ(Word(m.OSReady(base::Context::Background())), "false");
  EXPECT_TRUE(ctl->health_urls.empty());
}

TEST(ManagerDefaults, NewManagerFillsTheUnsetSettings) {
  Manager m = NewManager(std::make_shared<FakeControl>(), Config{});
  EXPECT_NE(m.config().http_client, nullptr);
  EXPECT_EQ(m.config().http_timeout, 5s);
  EXPECT_EQ(m.config().gate_interval, 2s);
  EXPECT_EQ(m.config().health_poll_timeout, 15s);
  EXPECT_EQ(m.config().detached_call_bound, 60s);
  EXPECT_EQ(kDetachedCallBound, 60s);

  Config set;
  set.gate_interval = 7s;
  EXPECT_EQ(NewManager(std::make_shared<FakeControl>(), set).config().gate_interval, 7s);
}

TEST(ManagerForwarding, SystemPathAndCertificate) {
  auto ctl = std::make_shared<FakeControl>();
  Manager m = NewManager(ctl, Config{});
  EXPECT_EQ(m.SystemPath(base::Context::Background()).value(), "/dev/vda2");
  // The fake joins both arguments with a bar, so swapped arguments would show as KEY|CERT.
  ASSERT_TRUE(m.WriteCert(base::Context::Background(), "CERT", "KEY"));
  EXPECT_EQ(ctl->certs, std::vector<std::string>{"CERT|KEY"});
}

class AwaitTest : public ::testing::Test {
 protected:
  AwaitTest() : ctl_(std::make_shared<FakeControl>()), m_(NewManager(ctl_, Config{}, clock_)) {}

  // The order matters because members are built top down: m_ takes ctl_ and keeps a pointer to
  // clock_, so both must exist first and the clock must be destroyed last.
  pelmor::testing::FakeClock clock_;
  std::shared_ptr<FakeControl> ctl_;
  Manager m_;
};

TEST_F(AwaitTest, PollsTwoSecondsApartUntilReady) {
  Config cfg;
  cfg.resource = "r0";
  ctl_->cluster = Quorum(false, true, true, true);
  ctl_->cluster_failures = 3;  // a failed read counts as not ready
  Manager m = NewManager(ctl_, cfg, clock_);
  ASSERT_TRUE(m.AwaitOSReady(base::Context::Background()));
  // Three failed reads and a fourth that answers; an up-to-date secondary is ready without a
  // probe, so the wait ends there, with three sleeps between four polls.
  EXPECT_EQ(ctl_->resources.size(), 4u);
  EXPECT_EQ(clock_.Sleeps(), (std::vector<base::Duration>{2s, 2s, 2s}));
}

TEST_F(AwaitTest, ServingWaitsForTheProbe) {
  Config cfg;
  cfg.resource = "r0";
  cfg.health_url = "http://10.0.0.7/healthz";
  ctl_->cluster = Quorum(true, true, true, true);
  ctl_->health = true;
  Manager m = NewManager(ctl_, cfg, clock_);
  ASSERT_TRUE(m.AwaitOSReadyServing(base::Context::Background()));
  // Ready at the first poll, so the gate interval is not waited out even once.
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(AwaitTest, TheCallerEndingStopsTheWaitWithItsError) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int polls = 0;
  base::Status s = m_.await(ctx, [&](const base::Context&) -> base::Result<bool> {
    // Cancelled inside the third poll, which still returns its false; the sleep after it then
    // reports the end, so no fourth poll starts.
    if (++polls == 3) cancel();
    return false;
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "health-gate: not ready before deadline: context canceled");
  EXPECT_TRUE(s.error().Is(base::kErrCanceled));
  EXPECT_EQ(polls, 3);
}

TEST_F(AwaitTest, TheFirstPollRunsAfterTheCallerEndedAndIsNotCutShort) {
  auto [ctx, cancel] =
      base::WithDeadline(base::Context::Background(), std::chrono::steady_clock::now());
  int polls = 0;
  base::Status s = m_.await(ctx, [&](const base::Context& poll) -> base::Result<bool> {
    ++polls;
    EXPECT_FALSE(poll.Done());
    EXPECT_TRUE(poll.Deadline().has_value());
    auto left = *poll.Deadline() - std::chrono::steady_clock::now();
    // The poll's own 15 s limit is what remains, not the caller's spent one; the second below it
    // allows for time passed since the limit was set.
    EXPECT_GT(left, 14s);
    EXPECT_LE(left, 15s);
    return false;
  });
  cancel();
  ASSERT_FALSE(s);
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(s.error().message(),
            "health-gate: not ready before deadline: context deadline exceeded");
  EXPECT_TRUE(s.error().Is(base::kErrDeadlineExceeded));

  // A ready first poll succeeds even for a caller that has ended.
  auto [ended, stop] = base::WithCancel(base::Context::Background());
  stop();
  EXPECT_TRUE(m_.await(ended, [](const base::Context&) -> base::Result<bool> { return true; }));
}

TEST(Maintenance, NothingWithoutASnippet) {
  auto ctl = std::make_shared<FakeControl>();
  Manager m = NewManager(ctl, Config{});
  EXPECT_TRUE(m.EnterMaintenance(base::Context::Background()));
  EXPECT_TRUE(m.ExitMaintenance(base::Context::Background()));
  EXPECT_TRUE(ctl->reactor_calls.empty());
}

TEST(Maintenance, PauseUnderTheCallersContextResumeDetachedAndBounded) {
  auto ctl = std::make_shared<FakeControl>();
  Config cfg;
  cfg.reactor_snippet = "promoter.toml";
  Manager m = NewManager(ctl, cfg);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before either call, so the two contexts can be told apart: the pause sees its
  // context as ended, the resume does not.
  cancel();
  ASSERT_TRUE(m.EnterMaintenance(ctx));
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(m.ExitMaintenance(ctx));
  ASSERT_EQ(ctl->reactor_calls.size(), 2u);
  EXPECT_EQ(ctl->reactor_calls[0].what, "pause");
  EXPECT_EQ(ctl->reactor_calls[0].snippet, "promoter.toml");
  EXPECT_TRUE(ctl->reactor_calls[0].done_at_start);
  const FakeControl::ReactorCall& resume = ctl->reactor_calls[1];
  EXPECT_EQ(resume.what, "resume");
  EXPECT_FALSE(resume.done_at_start);  // the caller's cancellation does not reach it
  ASSERT_TRUE(resume.deadline.has_value());
  // The deadline is set between the two clock readings, so it lies at least 60 s after the earlier
  // one and at most 60 s after the later one.
  EXPECT_GE(*resume.deadline - before, 60s);
  EXPECT_LE(*resume.deadline - std::chrono::steady_clock::now(), 60s);
}

TEST(Maintenance, ResumeOnASilentGuestEndsAtItsBound) {
  auto ctl = std::make_shared<FakeControl>();
  // The fake then waits for its context to end, and the caller's Background context does not;
  // without the manager's own bound this test would hang.
  ctl->reactor_blocks = true;
  Config cfg;
  cfg.reactor_snippet = "promoter.toml";
  cfg.detached_call_bound = 50ms;  // the product's 60 s, shortened
  Manager m = NewManager(ctl, cfg);
  const auto start = std::chrono::steady_clock::now();
  base::Status s = m.ExitMaintenance(base::Context::Background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::kErrDeadlineExceeded));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

}  // namespace
}  // namespace pelmor::guest
