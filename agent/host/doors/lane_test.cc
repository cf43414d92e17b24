/*
 * Exercises the lane that runs one long act at a time while short pulls are still served, along
 * with the routing, reporting, stopping and client hand-over around it. A directive goes in
 * through run(): its outcome either comes back at once, or a task runs the handler and the result
 * is taken from the lane later. The fixture's handlers block at a gate, so a test can inspect the
 * lane while an act is surely running, then open the gate and collect the result.
 */
#include "agent/host/core_kinds.h"
#include "agent/host/doors/lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/host/alerts/alert_store.h"
#include "agent/host/doors/dispatch.h"
#include "agent/host/status.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

api::Directive D(std::string id, std::string kind) { return {std::move(id), std::move(kind), ""}; }

// A gate a handler waits at until the test opens it.
struct Gate {
  // Opening cancels a context, so it lasts: a Wait that begins after Open returns at once. The
  // fixture's destructor opens a gate the test may have opened already, so a second Open must stay
  // harmless.
  Gate() : pair(base::WithCancel(base::Context::Background())) {}
  void Open() { pair.second(); }
  void Wait() { pair.first.Wait(); }
  std::pair<base::Context, base::CancelFunc> pair;
};

// Checks up to 2000 times with 1 ms sleeps between, then one last time. A condition that stays
// false for those two seconds or so fails the test instead of hanging it.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return cond();
}

class LaneTest : public ::testing::Test {
 protected:
  LaneTest() : dsp_(coreDispatcher(nullptr, log_.log())) {
    cfg_.acts = &lane_;
    // Stand-ins for handlers of later subsystems: acts that wait at the gate, a quick pull.
    for (const char* kind : {"app-install", "upgrade-system", "agent-update", "config-set"}) {
      // started_ rises before the wait and finished_ after it, so 1 and 0 mean an act is held at
      // the gate, while 1 and 1 mean its work is done even if its result has found no place in the
      // queue.
      dsp_.Register(kind, [this](const DirectiveCall& c) {
        started_.fetch_add(1);
        gate_.Wait();
        finished_.fetch_add(1);
        return api::Done(c.d.id, c.d.kind + " ran");
      });
    }
    dsp_.Register("backup-list", [](const DirectiveCall& c) { return api::Done(c.d.id, "[]"); });
  }
  // Runs before the members are destroyed, so a test that ends early on a failed ASSERT still
  // frees its held handlers; joining them with the gate shut would wait forever.
  ~LaneTest() override { gate_.Open(); }

  // The bool tells where the outcome is: true means the returned one is final, false that a task
  // delivers it through the lane and the test has to call Take.
  std::pair<api::DirectiveOutcome, bool> Run(const api::Directive& d, Origin o = Origin::kLocal) {
    return run(base::Context::Background(), cfg_, dsp_, d, o, std::nullopt, nullptr);
  }
  ActResult Take() {
    auto r = cfg_.acts->takeResultUntil(std::chrono::steady_clock::now() + seconds(10),
                                        base::Context::Background());
    EXPECT_TRUE(r.has_value());
    if (r) cfg_.acts->drained(r->d.id);
    return r ? *r : ActResult{};
  }

  testing::LogCapture log_;
  Config cfg_;
  Dispatcher dsp_;
  Gate gate_;
  std::atomic<int> started_{0};
  std::atomic<int> finished_{0};
  ActLane lane_;  // last: its tasks are joined (after the gate opens) before the rest goes
};

TEST_F(LaneTest, ASecondActIsRefusedWhilePullsAreServed) {
  auto [o, handled] = Run(D("1", "app-install"));
  EXPECT_FALSE(handled);
  ASSERT_TRUE(Eventually([&] { return started_ == 1; }));
  EXPECT_EQ(cfg_.acts->kind(), "app-install");

  auto [busy, h2] = Run(D("2", "app-install"));
  EXPECT_TRUE(h2);
  // The article is always "a".
  EXPECT_EQ(busy, api::Failed("2",
                              "busy: a app-install is in progress on this machine; try again "
                              "when it finishes"));
  EXPECT_EQ(log_.Lines().back(), "directive kind=app-install refused: busy with app-install");

  auto [p, h3] = Run(D("3", "backup-list"));
  EXPECT_FALSE(h3);
  ActResult pulled = Take();
  EXPECT_EQ(pulled.o, api::Done("3", "[]"));
  EXPECT_EQ(cfg_.acts->kind(), "app-install");

  gate_.Open();
  EXPECT_EQ(Take().o, api::Done("1", "app-install ran"));
  ASSERT_TRUE(Eventually([&] { return cfg_.acts->kind().empty(); }));
  EXPECT_EQ(started_, 1);
}

TEST_F(LaneTest, BackPressureKeepsTheLaneUntilTheLoopTakesAResult) {
  for (int i = 0; i < 16; ++i) Run(D("p" + std::to_string(i), "backup-list"));
  Run(D("act", "app-install"));
  // Sixteen pull results fill the queue while the act is held. Opening the gate sooner could let
  // the act's result take one of those places, and nothing would be blocked.
  ASSERT_TRUE(Eventually([&] { return lane_.resultsQueued() == 16; }));
  gate_.Open();
  // The act has finished its work but has no room for its result until the loop takes one: the
  // lane stays held.
  ASSERT_TRUE(Eventually([&] { return finished_ == 1; }));
  EXPECT_EQ(cfg_.acts->kind(), "app-install");
  EXPECT_TRUE(cfg_.acts->sent("act"));
  Take();
  ASSERT_TRUE(Eventually([&] { return cfg_.acts->kind().empty(); }));
  // The one Take left 15 pull results and the act's result filled the freed place, so 16 come out
  // here and not 17.
  int seen = 0;
  bool act_seen = false;
  while (auto r = cfg_.acts->takeResult()) {
    ++seen;
    act_seen |= r->d.id == "act";
  }
  EXPECT_EQ(seen, 16);
  EXPECT_TRUE(act_seen);
}

// Asks ours() about one id in each phase: false before it runs, true while the act runs, true
// while its outcome waits in pending, and false once pending is emptied, when a repeat would count
// as new.
TEST_F(LaneTest, AControllerRepeatRunsOnceUntilItsOutcomeIsReported) {
  std::vector<api::DirectiveOutcome> pending;
  const auto d = D("c1", "upgrade-system");
  ASSERT_FALSE(ours(cfg_.acts, d.id, pending));
  Run(d, Origin::kCloud);
  // The reply carries it again twice while it runs: the loop skips it.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(ours(cfg_.acts, d.id, pending));
  gate_.Open();
  finish(pending, log_.log(), Take());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0], api::Done("c1", "upgrade-system ran"));
  // Take has already removed the result from the lane, so it is the pending entry that makes the
  // id ours here, as clearing it shows.
  EXPECT_TRUE(ours(cfg_.acts, d.id, pending));
  pending.clear();  // a report carried it
  EXPECT_FALSE(ours(cfg_.acts, d.id, pending));
  EXPECT_EQ(started_, 1);
}

TEST_F(LaneTest, FinishDeliversLocallyQueuesControllerOutcomesAndDropsThoseWithoutId) {
  std::vector<api::DirectiveOutcome> pending;
  LocalRequest rq = LocalRequest::Make(D("l", "status"));
  // The result carries a copy of rq, yet the answer is read through the test's own rq, so both
  // copies must share one resp.
  finish(pending, log_.log(), {rq.d, api::Done("l"), rq});
  EXPECT_EQ(rq.resp->TryReceive(), api::Done("l"));
  finish(pending, log_.log(), {D("", "noop"), api::Done(""), std::nullopt});
  EXPECT_TRUE(pending.empty());
}

// An inline kind is refused by run() itself, but an act has to claim the lane before its origin is
// checked. When both refusals apply, a controller therefore reads the busy one.
TEST_F(LaneTest, LocalOnlyGateComesAfterRouting) {
  auto [o, handled] = Run(D("s", "status"), Origin::kCloud);
  EXPECT_TRUE(handled);
  EXPECT_EQ(o, api::Failed("s",
                           "kind status is accepted only on this machine's local admin "
                           "socket"));
  EXPECT_EQ(log_.Lines().back(),
            "directive kind=status refused: local-only, and this one arrived from the cloud");

  // A controller's config-set claims the lane first: busy while an act runs...
  Run(D("1", "app-install"));
  ASSERT_TRUE(Eventually([&] { return started_ == 1; }));
  auto [busy, h] = Run(D("c", "config-set"), Origin::kCloud);
  EXPECT_TRUE(h);
  EXPECT_EQ(busy.detail,
            "busy: a app-install is in progress on this machine; try again when it finishes");
  gate_.Open();
  Take();
  ASSERT_TRUE(Eventually([&] { return cfg_.acts->kind().empty(); }));
  // ...and refused from its own task when idle, releasing the lane.
  auto [o2, h2] = Run(D("c", "config-set"), Origin::kCloud);
  EXPECT_FALSE(h2);
  EXPECT_EQ(Take().o.detail,
            "kind config-set is accepted only on this machine's local admin socket");
  ASSERT_TRUE(Eventually([&] { return cfg_.acts->kind().empty(); }));
  // The config-set handler would have counted too, so a count of 1 shows that both of those
  // directives were turned away before reaching it.
  EXPECT_EQ(started_, 1);
}

TEST_F(LaneTest, UnknownKindsAreUnhandled) {
  struct Case {
    std::string kind;
    Origin origin;
  } cases[] = {{"frob", Origin::kLocal}, {"doctor", Origin::kLocal}, {"rescue", Origin::kCloud}};
  for (const Case& c : cases) {
    auto [o, handled] = run(base::Context::Background(), cfg_, dsp_, D("u", c.kind), c.origin,
                            std::nullopt, nullptr);
    if (!handled) o = Take().o;
    EXPECT_EQ(o, api::Failed("u", "unhandled kind " + c.kind));
  }
  EXPECT_EQ(log_.Lines().back(), "directive kind=\"rescue\" unhandled");
}

TEST_F(LaneTest, WithoutALaneEverythingRunsInline) {
  Config bare;
  // With no lane the handler runs on the test's own thread, so a shut gate would block the call
  // with nobody left to open it.
  gate_.Open();
  auto [o, handled] = run(base::Context::Background(), bare, dsp_, D("1", "app-install"),
                          Origin::kLocal, std::nullopt, nullptr);
  EXPECT_TRUE(handled);
  EXPECT_EQ(o, api::Done("1", "app-install ran"));
  bool ran = false;
  // ran is read straight after the call, without a poll: with no lane, the function has finished
  // when runInternal returns.
  EXPECT_TRUE(runInternal(nullptr, "vip-lease", [&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(ours(nullptr, "1", {}));
}

TEST_F(LaneTest, InternalActsTakeTheLane) {
  Gate job;
  EXPECT_TRUE(runInternal(cfg_.acts, "vip-lease", [&] { job.Wait(); }));
  EXPECT_FALSE(runInternal(cfg_.acts, "app-undo", [] {}));
  auto relaunch = cfg_.acts->relaunching();
  ASSERT_TRUE(relaunch);
  EXPECT_EQ(relaunch->kind, "vip-lease");
  EXPECT_FALSE(relaunch->done.Done());
  job.Open();
  relaunch->done.Wait();
  EXPECT_TRUE(Eventually([&] { return cfg_.acts->kind().empty(); }));
  EXPECT_FALSE(cfg_.acts->relaunching());
}

// Stop with and without the shutdown cause, as the service manager and `pelmor stop` give them.
class StopTest : public LaneTest {
 protected:
  // A derived destructor runs first, so the parent context is cancelled while lane_ still exists,
  // and whatever stopAfter left waiting on it can end before the lane is destroyed.
  ~StopTest() override { parent_.second(base::Error(base::kErrCanceled)); }
  std::pair<base::Context, base::CancelCauseFunc> parent_ =
      base::WithCancelCause(base::Context::Background());
};

TEST_F(StopTest, IdleStopEndsTheLoopAtOnce) {
  base::Context loop = cfg_.acts->stopAfter(parent_.first, log_.log());
  EXPECT_FALSE(loop.Done());
  parent_.second(base::Error(base::kErrCanceled));
  EXPECT_TRUE(Eventually([&] { return loop.Done(); }));
  // Once a stop has been seen, new acts are refused as if the lane were held, with the stop named
  // in place of an act.
  auto [o, handled] = Run(D("1", "app-install"));
  EXPECT_EQ(o.detail,
            "busy: a stop of this agent is in progress on this machine; try again when it "
            "finishes");
  // Pulls and inline kinds are still served.
  Run(D("2", "backup-list"));
  EXPECT_EQ(Take().o, api::Done("2", "[]"));
}

TEST_F(StopTest, AStopLetsTheActFinish) {
  base::Context loop = cfg_.acts->stopAfter(parent_.first, log_.log());
  Run(D("1", "upgrade-system"));
  ASSERT_TRUE(Eventually([&] { return started_ == 1; }));
  parent_.second(base::Error(base::kErrCanceled));
  ASSERT_TRUE(Eventually([&] { return cfg_.acts->state().second; }));
  // The stop has been seen; the act still waits at the gate, so the loop goes on.
  ASSERT_TRUE(Eventually([&] {
    auto lines = log_.Lines();
    return !lines.empty() &&
           lines.back() == "stopping: finishing the upgrade-system in flight first; no new acts";
  }));
  EXPECT_FALSE(loop.Done());
  gate_.Open();
  Take();
  EXPECT_TRUE(Eventually([&] { return loop.Done(); }));
  auto lines = log_.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "stopping: finishing the upgrade-system in flight first; no new acts");
  EXPECT_EQ(lines.back(), "stopping: the upgrade-system finished");
}

TEST_F(StopTest, AShutdownAbortsTheAct) {
  base::Context loop = cfg_.acts->stopAfter(parent_.first, log_.log());
  // Takes the place of the fixture's handler for this kind. It waits on its own context and not at
  // the gate, so a result can come only if the shutdown cancels that context.
  dsp_.Register("upgrade-system", [this](const DirectiveCall& c) {
    started_.fetch_add(1);
    c.ctx.Wait();
    return api::Failed(c.d.id, "aborted");
  });
  run(loop, cfg_, dsp_, D("1", "upgrade-system"), Origin::kLocal, std::nullopt, nullptr);
  ASSERT_TRUE(Eventually([&] { return started_ == 1; }));
  parent_.second(base::Error(kErrShutdown));
  EXPECT_EQ(Take().o, api::Failed("1", "aborted"));
  EXPECT_TRUE(loop.Done());
  EXPECT_EQ(log_.Lines().back(), "shutting down: aborting the upgrade-system in flight");
}

TEST_F(StopTest, StopDirective) {
  cfg_.down = parent_.second;
  cfg_.acts->stopAfter(parent_.first, log_.log());
  Run(D("1", "app-install"));
  ASSERT_TRUE(Eventually([&] { return started_ == 1; }));
  // The gate is still shut, so the act cannot have ended: the reply comes without waiting for it.
  auto [o, h] = Run(D("s", "stop"));
  EXPECT_EQ(o, api::Done("s",
                         "aborted the app-install in flight; pelmor is stopping; its VM "
                         "powers off cleanly"));
  EXPECT_TRUE(shuttingDown(parent_.first));
  ASSERT_TRUE(Eventually([&] { return cfg_.acts->state().second; }));
  auto [again, h2] = Run(D("s2", "stop"));
  EXPECT_EQ(again, api::Failed("s2",
                               "the agent is already stopping and leaves the VM running; "
                               "run `pelmor stop` again once it has stopped"));
}

// channelAfter compares the held client with the one passed in: it returns the held one when they
// differ and waits while they are the same.
TEST(ChannelHandOver, OnlyADifferentClientWakesTheAct) {
  ActLane lane;
  auto first = std::make_shared<GuestReader>();
  lane.holding(first);
  std::shared_ptr<GuestReader> got;
  std::thread act([&] { got = lane.channelAfter(base::Context::Background(), first); });
  // The same client again is no hand-over, whether the act waits already or starts after it: the
  // act returns only with the next different client.
  lane.holding(first);
  auto second = std::make_shared<GuestReader>();
  lane.holding(second);
  act.join();
  EXPECT_EQ(got, second);

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(50));
  EXPECT_EQ(lane.channelAfter(ctx, second), nullptr);
  cancel();
}

// Operations that a plain GuestReader does not offer. FullClient adds them, which gives follow one
// client to accept and one to refuse.
struct InstallerOps {
  virtual ~InstallerOps() = default;
};
struct FullClient : GuestReader, InstallerOps {};

TEST(ChannelHandOver, AnActFollowsOnlyAClientThatOffersItsOperations) {
  ActLane lane;
  testing::LogCapture log;
  std::shared_ptr<GuestReader> g = std::make_shared<FullClient>();
  lane.holding(g);
  bool followed = false;
  std::thread act(
      [&] { followed = follow<InstallerOps>(&lane, base::Context::Background(), g, log.log()); });
  // The hand-over reads the lane's state, so the act sees the new client whether it waits already
  // or starts after it.
  auto bare = std::make_shared<GuestReader>();
  lane.holding(bare);
  act.join();
  EXPECT_FALSE(followed);
  EXPECT_NE(g, bare);

  // The lane still holds bare, which differs from g; unless g is put back, the next follow could
  // see bare at once and return false again.
  lane.holding(g);
  std::thread again(
      [&] { followed = follow<InstallerOps>(&lane, base::Context::Background(), g, log.log()); });
  auto full = std::make_shared<FullClient>();
  lane.holding(full);
  again.join();
  EXPECT_TRUE(followed);
  EXPECT_EQ(g, full);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "the control channel was re-established; the act carries on over it"});
  EXPECT_FALSE(follow<InstallerOps>(nullptr, base::Context::Background(), g, log.log()));
}

class StatusTest : public LaneTest {};

// Attention comes to 1 because clock alone counts: disk was resolved, smart was dismissed, and
// updates is open but only info. The serving field follows cfg_.healthy.
TEST_F(StatusTest, LocalStatus) {
  testing::TempDir dir;
  AlertStore store(dir.Path("alerts.json"), nullptr, log_.log());
  // A failed ASSERT in here returns from the lambda alone: the test is marked failed, but the
  // lines after the call still run.
  auto raise = [&](notify::Alert a) { ASSERT_TRUE(store.Notify(base::Context::Background(), a)); };
  raise({"clock", "open", "critical", "Pelmor: clock", ""});
  raise({"disk", "open", "warning", "Pelmor: disk", ""});
  raise({"disk", "resolved", "", "Pelmor: disk ok", ""});
  raise({"smart", "open", "critical", "Pelmor: smart", ""});
  ASSERT_TRUE(store.dismiss("smart", store.latest("smart")->at.time));
  raise({"updates", "open", "info", "Pelmor: updates", ""});
  cfg_.healthy->store(true);

  EXPECT_EQ(applyStatus(cfg_, D("1", "status"), &store),
            api::Done("1", R"({"serving":true,"attention":1,"updating":false})"));
  EXPECT_EQ(applyStatus(cfg_, D("1", "status"), nullptr).detail,
            R"({"serving":true,"attention":0,"updating":false})");

  // An app install is not an update; an agent update is.
  Run(D("a", "app-install"));
  ASSERT_TRUE(Eventually([&] { return started_ == 1; }));
  EXPECT_EQ(applyStatus(cfg_, D("1", "status"), &store).detail,
            R"({"serving":true,"attention":1,"updating":false})");
  gate_.Open();
  Take();
  ASSERT_TRUE(Eventually([&] { return cfg_.acts->kind().empty(); }));
  Gate hold;
  runInternal(cfg_.acts, "agent-update", [&] { hold.Wait(); });
  // Read with no poll after runInternal, so the lane must already carry the act's kind when that
  // call returns.
  EXPECT_EQ(applyStatus(cfg_, D("1", "status"), &store).detail,
            R"({"serving":true,"attention":1,"updating":true})");
  hold.Open();
  ASSERT_TRUE(Eventually([&] { return cfg_.acts->kind().empty(); }));
}

}  // namespace
}  // namespace pelmor::host
