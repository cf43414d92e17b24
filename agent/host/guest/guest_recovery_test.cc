/*
 * Drives recovery against the simulated guest, machine and gate of the shared fixture, and judges
 * it by the number of bring-ups, the alerts sent, the log and the status words. Holds and
 * back-offs loop until their context ends, so those tests need something to cancel it: either the
 * notifier at the first open alert or the test itself. The remaining tests call the pure parts
 * directly, such as the window defaults, the reset and the hold texts, with no guest at all.
 */
#include "agent/host/guest/guest_recovery.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/host/guest/guest_system_test_support.h"
#include "agent/host/guest/os_upgrade.h"
#include "base/strings.h"
#include "testing/probe_notifier.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;

// Records the alerts and ends the recovery at the first one, so that a test of a hold or a
// back-off sees one pass and then the cancellation.
class EndingNotifier final : public notify::Notifier {
 public:
  // Pass false for `end_on_open` when recovery must run on past its first alert, for example to
  // reach the resolution.
  explicit EndingNotifier(base::CancelFunc end, bool end_on_open = true)
      : end_(std::move(end)), end_on_open_(end_on_open) {}
  base::Status Notify(const base::Context&, const notify::Alert& a) override {
    {
      std::lock_guard lock(mu_);
      got_.push_back(a);
    }
    // Called after the lock is released, so whatever the cancellation sets off does not run under
    // `mu_`.
    if (end_on_open_ && a.kind == notify::kOpen) end_();
    return {};
  }
  std::vector<notify::Alert> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  base::CancelFunc end_;
  bool end_on_open_;
  std::mutex mu_;
  std::vector<notify::Alert> got_;
};

// True if at least one captured line contains `part`; the order and number of matches do not
// matter.
bool Logged(const testing::LogCapture& log, std::string_view part) {
  for (const std::string& line : log.Lines()) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

class GuestRecoveryTest : public ::testing::Test, public testsupport::GuestSystemFixture {
 protected:
  GuestRecoveryTest() {
    // The short floor replaces the default 30 seconds, which would otherwise be slept after each
    // failed relaunch.
    recovery_.window = 3s;
    recovery_.floor = 10ms;
  }
  guestRecovery recovery_;
};

TEST_F(GuestRecoveryTest, SameBootIsResumedWithoutBringUp) {
  auto record = Record(Dial());
  ASSERT_NE(record->client(), nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EndingNotifier n(cancel);
  base::Result<std::shared_ptr<GuestClient>> back = record->recover(ctx, recovery_, &n);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(bring_ups, 0);
  EXPECT_EQ(record->client(), *back);
  // Nothing was announced, so the return of the guest is not announced either: a resolution needs
  // an open alert before it.
  EXPECT_TRUE(n.Got().empty());
  EXPECT_EQ(recovery_.status(), "");
}

TEST_F(GuestRecoveryTest, ANewBootOrAnUnconvergedGuestIsConverged) {
  struct Case {
    const char* name;
    bool had_client;
    std::string log;
  };
  for (const Case& c :
       {Case{"rebooted", true, "the guest rebooted underneath us (boot boot-1 -> boot-2)"},
        Case{"never answered", false, "this agent has not converged it yet"}}) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    bring_ups = 0;
    {
      std::lock_guard lock(world.mu);
      world.boot_id = "boot-1";
    }
    // The record's client greets the guest while it reports boot-1, and the ID changes only
    // afterwards, so recovery compares boot-1 with boot-2. With no client there is nothing to
    // compare, and the guest is converged whatever its boot ID.
    auto record = Record(c.had_client ? Dial() : nullptr);
    {
      std::lock_guard lock(world.mu);
      world.boot_id = "boot-2";
    }
    base::Result<std::shared_ptr<GuestClient>> back =
        record->recover(base::Context::Background(), recovery_, nullptr);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(bring_ups, 1);
    EXPECT_TRUE(Logged(log_, c.log));
    EXPECT_EQ(record->client(), *back);
  }
}

TEST_F(GuestRecoveryTest, ASilentGuestIsHeldOnlyByAFreshRefusingGate) {
  struct Case {
    const char* name;
    GateVerdict gate;
    bool held;
  };
  // One row per way the gate test can fail, next to the single combination that holds. The default
  // verdict stands for a gate that was not reached.
  const Case cases[] = {
      {"fresh refusal", {.reached = true, .fresh = true, .allowed = false}, true},
      {"stale refusal", {.reached = true, .fresh = false, .allowed = false}, false},
      {"unreachable", {}, false},
      {"fresh allowance", {.reached = true, .fresh = true, .allowed = true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gate = c.gate;
    bring_ups = 0;
    presses = 0;
    machine_.running = true;
    // A new state for each case, since a set `announced` flag would silence the alerts of the
    // cases after it.
    guestRecovery r;
    r.window = 300ms;
    // Nothing answers on the record's socket; the restart's bring-up greets the guest again.
    Config cfg = cfg_;
    cfg_.control_sock = dir_.Path(std::string("silent-") + c.name);
    auto record = Record(nullptr);
    cfg_ = cfg;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // A held guest is never restarted, so that case has to end at its first alert. The others must
    // go on to the restart and the resolution.
    EndingNotifier n(cancel, c.held);
    base::Result<std::shared_ptr<GuestClient>> back = record->recover(ctx, r, &n);
    std::vector<notify::Alert> got = n.Got();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].key, "guest");
    EXPECT_EQ(got[0].severity, "critical");
    EXPECT_TRUE(got[0].body.ends_with(". To try now: `pelmor stop`, then `pelmor start`."))
        << got[0].body;
    if (c.held) {
      EXPECT_FALSE(back);
      EXPECT_EQ(bring_ups, 0);
      // The hold is decided before the attempt is counted, so waiting does not use up the burst.
      EXPECT_EQ(r.attempts, 0);
      EXPECT_NE(got[0].body.find("Pelmor is not restarting it: the VM reports that restarting "
                                 "it would drop the rest of the cluster below quorum"),
                std::string::npos)
          << got[0].body;
    } else {
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(bring_ups, 1);
      EXPECT_EQ(presses, 1);  // no channel to ask over: the power button
      EXPECT_EQ(r.attempts, 1);
      EXPECT_EQ(got[0].body,
                "machine node-a: no answer from the VM for 300ms. Pelmor is restarting it. This "
                "machine is not serving until it comes back. To try now: `pelmor stop`, then "
                "`pelmor start`.");
      // The opening alert goes out before the restart, and the resolution when the same call
      // succeeds.
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[1].kind, "resolved");
      EXPECT_EQ(got[1].title, "Pelmor: the VM is answering again");
    }
  }
}

TEST_F(GuestRecoveryTest, AStoppedGuestIsRelaunchedThreeTimesThenBacksOff) {
  machine_.running = false;
  // Each bring-up fails, so the attempts go from 0 to 3 with just the 10 ms floor between them.
  // The fourth pass finds the burst spent and the last action well under two hours old, and backs
  // off.
  bring_up_error = base::Error("host: launch guest: qemu died");
  auto record = Record(nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EndingNotifier n(cancel);
  base::Result<std::shared_ptr<GuestClient>> back = record->recover(ctx, recovery_, &n);
  EXPECT_FALSE(back);
  EXPECT_EQ(bring_ups, 3);
  EXPECT_EQ(recovery_.attempts, 3);
  std::vector<notify::Alert> got = n.Got();
  // The three quick relaunches send no alert. The first comes from the back-off, and it also
  // cancels the context that ends the call.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].body.find("the VM keeps stopping after being restarted 3 times, so it is now "
                             "being restarted every 2h0m0s rather than immediately."),
            std::string::npos)
      << got[0].body;
  EXPECT_TRUE(Logged(log_,
                     "guest-recovery: relaunch attempt 3 failed: guest-recovery: bring the "
                     "guest up: host: launch guest: qemu died"));
  EXPECT_TRUE(Logged(log_, "backing off to the 2h0m0s cadence"));
  EXPECT_EQ(recovery_.status(), "");
}

TEST_F(GuestRecoveryTest, AnEpisodeEndsOnlyAfterHalfAnHourOfService) {
  guestRecovery r;
  r.attempts = 2;
  r.announced = true;
  r.cleared = true;
  // One minute short of the default reset leaves everything as it was; the next call sits exactly
  // on the limit, which already counts as enough.
  served(r, 29min);
  EXPECT_EQ(r.attempts, 2);
  EXPECT_TRUE(r.announced);
  served(r, 30min);
  EXPECT_EQ(r.attempts, 0);
  EXPECT_FALSE(r.announced);
  EXPECT_FALSE(r.cleared);
}

TEST_F(GuestRecoveryTest, LocalRequestsAreRefusedWithTheStatusWordsMeanwhile) {
  machine_.running = false;
  bring_up_error = base::Error("host: launch guest: qemu died");
  recovery_.attempts = kGuestRelaunchBurst;  // the burst is spent: recovery backs off
  auto record = Record(nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Neither cancels nor stops at an alert, so the back-off stays in place while requests are made;
  // only `cancel` below ends it.
  EndingNotifier n([] {}, false);
  LocalRequests local;
  base::Result<std::shared_ptr<GuestClient>> back = base::Fail(base::Error("unset"));
  std::jthread recovering(
      [&] { back = recoverAnswering(cfg_, ctx, local, *record, recovery_, &n, log_.log()); });
  // The first relaunch (the burst counts from this call's own last action) fails, then the
  // back-off words stand.
  api::DirectiveOutcome o;
  // The recovery thread moves at its own pace, so the first answers may carry earlier words or
  // none. The loop asks until the back-off words appear, up to 200 times.
  for (int i = 0; i < 200; ++i) {
    LocalRequest rq = LocalRequest::Make(api::Directive{.id = "", .kind = "status", .payload = ""});
    ASSERT_TRUE(local.Offer(ctx, rq));
    auto answer = rq.resp->Receive(ctx);
    ASSERT_TRUE(answer);
    o = *answer;
    if (o.detail.starts_with("the VM keeps stopping")) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(o.state, "failed");
  EXPECT_TRUE(o.detail.starts_with("the VM keeps stopping; Pelmor restarts it again at "))
      << o.detail;
  EXPECT_TRUE(o.detail.ends_with(". To try now: `pelmor stop`, then `pelmor start`.")) << o.detail;
  // Has to come before the join, because the back-off would otherwise keep looping. `back` is
  // written by that thread and is read only once it has finished.
  cancel();
  recovering.join();
  EXPECT_FALSE(back);
}

TEST(GuestRecoveryWindowTest, TheWindowOrItsDefaults) {
  guestRecovery r;
  EXPECT_EQ(r.cadenceFor(), 2h);
  EXPECT_EQ(r.resetAfter(), 30min);
  EXPECT_EQ(r.floorFor(), 30s);
  // The process running the tests may have the override set, so the expected value follows it
  // instead of assuming ten minutes.
  EXPECT_EQ(r.waitFor(), processRecoveryWindow() > 0s ? processRecoveryWindow() : 10min);
  r.window = 90s;
  EXPECT_EQ(r.waitFor(), 90s);
  // A negative window counts as unset, just like zero.
  r.window = -1s;
  EXPECT_EQ(r.waitFor(), processRecoveryWindow() > 0s ? processRecoveryWindow() : 10min);
  // Only the first text yields a positive duration. The others come back as zero, which `waitFor`
  // takes as no override.
  for (const char* text : {"90s", "junk", "0s", "-5m"}) {
    SCOPED_TRACE(text);
    const base::Duration d = GuestRecoveryWindowOverride(MapEnvironment(
        std::map<std::string, std::string, std::less<>>{{"PELMOR_GUEST_RECOVERY_WINDOW", text}}));
    EXPECT_EQ(d, std::string_view(text) == "90s" ? base::Duration(90s) : base::Duration(0s));
  }
}

TEST(GuestRecoveryWordsTest, HoldWordsNameTheNextRestartOrTheQuorum) {
  guestRecovery r;
  r.window = 10min;
  const base::Time at = base::Time(std::chrono::seconds(1'767'225'600));  // 2026-01-01 00:00 UTC
  // One hour since the action is inside the two-hour default cadence, so the text names midnight
  // plus two hours, 02:00.
  auto [words, text] = holdWords(r, at, 1h, tz::UTC());
  EXPECT_EQ(words, "the VM is not answering after a restart; Pelmor restarts it again at 02:00");
  EXPECT_EQ(text,
            "no answer from the VM for 10m0s, although Pelmor just restarted it. Pelmor restarts "
            "it again at 02:00.");
  // The same huge interval recovery uses when nothing has been done yet. It is past the cadence,
  // so the missing action time is not read and the quorum text is chosen.
  auto [qwords, qtext] = holdWords(r, std::nullopt, base::Duration(int64_t{1} << 62), tz::UTC());
  EXPECT_TRUE(qwords.starts_with("the VM is not answering, and restarting it would drop"));
  EXPECT_TRUE(qtext.starts_with("no answer from the VM for 10m0s. Pelmor is not restarting it"));
}

}  // namespace
}  // namespace pelmor::host
