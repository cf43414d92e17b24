#include "agent/host/observe.h"

#include <gtest/gtest.h>

#include "agent/host/observe_test_fixture.h"

namespace pelmor::host {
namespace {

using namespace observe_test;

TEST_F(ObserveTest, TheStatusLineReadsAsTheLogsExpectAndHealthIsShared) {
  with_cloud_ = false;
  Start();
  ASSERT_TRUE(lines_.WaitTicks(1));
  Probe();  // the tick has ended
  const std::string line = lines_.Starting("status ").front();
  EXPECT_TRUE(
      line.starts_with("status node=n1 role=diskless primary=false quorate=true "
                       "connected=0 healthy=true probe=- apps=- bundle=- agentRSS=0k "
                       "agentFDs=0 vol=1000k snaps=0 load1=0.50 kerr=0 mem=0/0k anon=0k "
                       "zram=0/0k swpin=0 psi=0.00/0.00 tick="))
      << line;
  EXPECT_TRUE(line.ends_with("ms")) << line;
  EXPECT_TRUE(cfg_.healthy->load());
}

// The tick that finds the node serving reads the apps again after adopting the volume's, so its
// status already carries their state; later serving ticks read them once.
TEST_F(ObserveTest, TheTickThatTurnsToServingReadsTheAppsAgain) {
  with_cloud_ = false;
  guest_->cluster.primary = true;
  AppSpec app;
  app.name = "mqtt";
  app.unit = "mqtt.service";
  app.manifest = "sha256:1";
  cfg_.apps = {app};
  Start();
  ASSERT_TRUE(lines_.WaitTicks(1));
  Probe();
  EXPECT_EQ(guest_->active_asks.load(), 2);
  EXPECT_NE(lines_.Starting("status ").front().find(" apps=mqtt@sha256:1 "), std::string::npos);
  Tick();
  Probe();
  EXPECT_EQ(guest_->active_asks.load(), 3);
}

TEST_F(ObserveTest, TheLoopEndsWithoutErrorWhenItsContextEnds) {
  Start();
  ASSERT_TRUE(lines_.WaitTicks(1));
  EXPECT_TRUE(Stop());
}

TEST_F(ObserveTest, AChannelDownSnapshotEndsThePassWithThatError) {
  guest_->down = true;
  Start();
  base::Status st = done_.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(guestfirmware::kErrChannelDown));
  EXPECT_EQ(lines_.Ticks(), 0);  // it ends before the status line and the report
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(ObserveTest, LocalRequestsAreAnsweredBetweenTicks) {
  Start();
  ASSERT_TRUE(lines_.WaitTicks(1));
  api::DirectiveOutcome o = Ask(D("q1", "status"));
  EXPECT_EQ(o.id, "q1");
  EXPECT_EQ(o.state, "done");
  EXPECT_EQ(Ask(D("q2", "no-such-kind")).detail, "unhandled kind no-such-kind");
  EXPECT_EQ(lines_.Ticks(), 1);   // no tick was needed for either
  EXPECT_TRUE(pending_.empty());  // local outcomes go back to their door only
}

TEST_F(ObserveTest, TheBeatIsRaisedThroughTheTickAndBeforeEachDirective) {
  auto event = std::make_unique<CountingEvent>();
  CountingEvent* signals = event.get();
  Beat beat(std::move(event), base::Logf::Discard(), clock_);
  cfg_.beat = &beat;
  Start();
  ASSERT_TRUE(lines_.WaitTicks(1));
  Probe();
  const int after_tick = signals->signals;
  EXPECT_GE(after_tick, 6);  // between the tick's steps
  Probe();
  EXPECT_EQ(signals->signals, after_tick + 1);
  Stop();
}

TEST_F(ObserveTest, TheFirstTickCopiesTheAlertsAndLaterOnesOnlyOnAChange) {
  testing::TempDir dir;
  AlertStore store(dir.Path("alerts.json"), nullptr, base::Logf::Discard(), clock_);
  with_cloud_ = false;
  Start(&store);
  ASSERT_TRUE(lines_.WaitTicks(1));
  Tick();
  EXPECT_EQ(guest_->alert_pushes, 1);
  ASSERT_TRUE(openDiskAlert(store));
  Tick();
  EXPECT_EQ(guest_->alert_pushes, 2);
}

// A copy that keeps failing is tried on every tick and told once; once one has gone through, the
// next failure is told again.
TEST_F(ObserveTest, AFailingDashboardCopyIsToldWhenItStartsFailing) {
  testing::TempDir dir;
  AlertStore store(dir.Path("alerts.json"), nullptr, base::Logf::Discard(), clock_);
  with_cloud_ = false;
  guest_->alerts_fail = true;
  Start(&store);
  ASSERT_TRUE(lines_.WaitTicks(1));
  Tick();
  Tick();
  Probe();
  const std::string told = "alerts: dashboard copy: the guest's dashboard is away";
  EXPECT_EQ(guest_->alert_pushes, 3);
  EXPECT_EQ(lines_.Starting("alerts: ").size(), 1u);

  guest_->alerts_fail = false;
  Tick();
  Probe();
  EXPECT_EQ(guest_->alert_pushes, 4);
  guest_->alerts_fail = true;
  ASSERT_TRUE(openDiskAlert(store));
  Tick();
  Tick();
  Probe();
  EXPECT_EQ(lines_.Starting("alerts: "), (std::vector<std::string>{told, told}));
}

TEST_F(ObserveTest, MissedTicksCollapseIntoOne) {
  int ticks = 0;
  // The first tick takes three and a bit periods.
  guest_->on_cluster = [&] {
    if (ticks++ == 0) clock_.Advance(3 * kPeriod + seconds(1));
  };
  Start();
  // The second tick follows at once, without the clock moving.
  ASSERT_TRUE(lines_.WaitTicks(2));
  // The loop is back in its wait (it answers), with no further tick owed.
  Probe();
  EXPECT_EQ(lines_.Ticks(), 2);
  // The period resumes on its own boundaries: the next tick is due at 20 s, 4 s after now.
  clock_.Advance(seconds(4));
  ready_.Notify();
  ASSERT_TRUE(lines_.WaitTicks(3));
  Probe();
  EXPECT_EQ(lines_.Ticks(), 3);
}

TEST(CollapsingTicker, TakesOneTickForManyMissed) {
  testing::FakeClock clock;
  internal::CollapsingTicker t(clock, kPeriod);
  EXPECT_FALSE(t.take());
  clock.Advance(kPeriod);
  EXPECT_TRUE(t.take());
  EXPECT_FALSE(t.take());
  clock.Advance(3 * kPeriod + seconds(2));  // at 22 s: 10, 15 and 20 s were missed
  EXPECT_TRUE(t.take());
  EXPECT_FALSE(t.take());
  EXPECT_EQ(t.next() - clock.SteadyNow(), seconds(3));
}

TEST_F(ObserveTest, ResourcesAreReadOnTheFirstTickAndThenEveryMinute) {
  with_cloud_ = false;
  Start();
  ASSERT_TRUE(lines_.WaitTicks(1));
  for (int i = 0; i < 11; ++i) Tick();  // up to 55 s
  EXPECT_EQ(guest_->readings, 1);
  Tick();  // 60 s
  EXPECT_EQ(guest_->readings, 2);
}

TEST_F(ObserveTest, WithATelemetryFileResourcesAreReadEveryTickAndWritten) {
  with_cloud_ = false;
  testing::TempDir dir;
  cfg_.telemetry_path = dir.Path("telemetry.json");
  auto writer = newTelemetryWriter(cfg_, base::Context::Background(), base::Logf::Discard());
  args_.telemetry = writer.get();
  guest_->reading.kernel_errors = {"oops"};
  Start();
  ASSERT_TRUE(lines_.WaitTicks(1));
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_EQ(guest_->readings, 4);
  Stop();
  // The writer's task writes behind the loop; a writer ended first drops what it had not written.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  base::Result<std::string> text = base::ReadFile(cfg_.telemetry_path);
  while ((!text || text->find("\"kernel_errors\":[\"oops\"") == std::string::npos) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    text = base::ReadFile(cfg_.telemetry_path);
  }
  writer.reset();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find("\"kernel_errors\":[\"oops\""), std::string::npos) << *text;
}

TEST_F(ObserveTest, OnlyOneReportIsInFlight) {
  auto slow = std::make_shared<Gate>();
  cloud_.Script({{{}, std::nullopt, slow}});
  Start();
  ASSERT_TRUE(cloud_.WaitReports(1));
  Tick();
  Tick();
  EXPECT_EQ(cloud_.Requests().size(), 1u);
  slow->Open();
  // The next report starts on the tick that takes the answer.
  EXPECT_TRUE(TickUntil([&] { return cloud_.Requests().size() >= 2; }));
}

TEST_F(ObserveTest, OutcomesLeaveThePendingQueueOnlyOnceAReportCarriedThem) {
  cfg_.acts = &lane_;
  pending_ = {{"o1", "done", ""}};
  auto hold = std::make_shared<Gate>();
  cloud_.Script({{{}, base::Error("dial tcp: connection refused"), nullptr},  // o1 stays
                 {{}, std::nullopt, hold}});
  Start();
  ASSERT_TRUE(TickUntil([&] { return cloud_.Requests().size() >= 2; }));
  // While the second report (carrying o1) is out, another outcome joins the queue.
  lane_.startOffLoop(
      "o2",
      [] {
        return ActResult{D("o2", "app-members"), {"o2", "done", ""}, std::nullopt};
      },
      false);
  ASSERT_TRUE(TickUntil([&] { return !lane_.sent("o2"); }));
  hold->Open();
  ASSERT_TRUE(TickUntil([&] { return cloud_.Requests().size() >= 4; }));
  auto reqs = cloud_.Requests();
  ASSERT_EQ(reqs[0].outcomes.size(), 1u);
  EXPECT_EQ(reqs[1].outcomes[0].id, "o1");
  ASSERT_EQ(reqs[2].outcomes.size(), 1u);
  EXPECT_EQ(reqs[2].outcomes[0].id, "o2");  // o1 was carried; o2 came after that report left
  EXPECT_TRUE(reqs[3].outcomes.empty());
  EXPECT_EQ(lines_.Starting("report to controller failed: "),
            std::vector<std::string>{"report to controller failed: dial tcp: connection refused"});
}

TEST_F(ObserveTest, TheCSRIsClearedOnlyWhenTheReportCarriedItByteForByte) {
  auto csr = std::make_shared<FakeCSR>();
  csr->Set(std::string("\x30\x82\x00one", 6));
  args_.new_pass_certs = [csr] { return PassCerts{{}, csr}; };
  auto hold = std::make_shared<Gate>();
  cloud_.Script({{{}, std::nullopt, hold}});
  Start();
  ASSERT_TRUE(cloud_.WaitReports(1));
  csr->Set(std::string("\x30\x82\x00two", 6));  // a new request replaced it meanwhile
  hold->Open();
  ASSERT_TRUE(TickUntil([&] { return cloud_.Requests().size() >= 3; }));
  auto reqs = cloud_.Requests();
  EXPECT_EQ(CSRText(reqs[0]), std::string("\x30\x82\x00one", 6));
  EXPECT_EQ(CSRText(reqs[1]), std::string("\x30\x82\x00two", 6));  // kept
  EXPECT_EQ(CSRText(reqs[2]), "");                                 // carried, so cleared
  EXPECT_EQ(csr->pending(), "");
}

TEST_F(ObserveTest, ARepeatedControllerDirectiveStillRunningOrPendingDoesNotRunAgain) {
  cfg_.acts = &lane_;
  std::atomic<int> runs = 0;
  auto work = std::make_shared<Gate>();
  dsp_.Register("app-members", [&](const DirectiveCall& c) {
    ++runs;
    work->Pass(c.ctx);
    return api::DirectiveOutcome{c.d.id, "done", "members"};
  });
  auto third = std::make_shared<Gate>();
  cloud_.Script({{{D("d1", "app-members")}, std::nullopt, nullptr},
                 {{D("d1", "app-members")}, std::nullopt, nullptr},  // still running
                 {{D("d1", "app-members")}, std::nullopt, third}});  // its outcome is pending
  Start();
  ASSERT_TRUE(TickUntil([&] { return cloud_.Requests().size() >= 3; }));
  work->Open();
  ASSERT_TRUE(TickUntil([&] { return !lane_.sent("d1"); }));
  third->Open();
  ASSERT_TRUE(TickUntil([&] { return cloud_.Requests().size() >= 5; }))
      << cloud_.Requests().size() << " " << runs;
  Stop();  // before the handler's captures go
  EXPECT_EQ(runs, 1);
  auto reqs = cloud_.Requests();
  ASSERT_EQ(reqs[3].outcomes.size(), 1u);
  EXPECT_EQ(reqs[3].outcomes[0].detail, "members");
  EXPECT_TRUE(reqs[4].outcomes.empty());
}

TEST_F(ObserveTest, ControllerDirectivesRunWithTheCloudOrigin) {
  cloud_.Script({{{D("c1", "status"), D("c2", "nothing-like-it")}, std::nullopt, nullptr}});
  Start();
  ASSERT_TRUE(TickUntil([&] { return cloud_.Requests().size() >= 2; }));
  auto reqs = cloud_.Requests();
  ASSERT_EQ(reqs[1].outcomes.size(), 2u);
  EXPECT_EQ(reqs[1].outcomes[0].detail,
            "kind status is accepted only on this machine's local admin socket");
  EXPECT_EQ(reqs[1].outcomes[1].detail, "unhandled kind nothing-like-it");
  EXPECT_EQ(reqs[1].status.published_name, "home.local");  // the report task asks for it
}

TEST_F(ObserveTest, MetricsGoUpOnReadingTicksAndAFailedUploadKeepsTheBuckets) {
  clock_.Set(*base::ParseRFC3339("2026-12-26T10:59:00Z"));
  MetricsAggregator agg(std::chrono::hours(1), lines_.log());
  args_.agg = &agg;
  cloud_.FailUploads(2);
  Start();
  // An upload starts on a reading tick (once a minute) when the one before has answered; the
  // loop sees that answer only once its task has posted it, so the clock goes on until it has.
  auto next_upload = [&](std::size_t n) {
    ASSERT_TRUE(TickUntil([&] { return cloud_.Uploads().size() >= n; })) << "no upload " << n;
  };
  ASSERT_TRUE(lines_.WaitTicks(1));  // 10:59:00: the first upload, of the 10:00 window
  next_upload(2);                    // it failed; both windows go up, and fail
  next_upload(3);                    // both windows again, and succeed
  next_upload(4);                    // that success pruned the 10:00 window
  // The readings of the 11:00 window so far; the last upload took those up to its own start.
  const auto readings = (clock_.Now() - *base::ParseRFC3339("2026-12-26T11:00:00Z")) / 1min + 1;
  Stop();
  // A late answer may let the clock reach the next reading, and a fifth upload start, before
  // the fourth is seen; the first four tell the story.
  auto ups = cloud_.Uploads();
  ASSERT_GE(ups.size(), 4u);
  EXPECT_EQ(ups[0].node, "n1");
  EXPECT_EQ(ups[0].aggregates.size(), 2u);
  EXPECT_EQ(ups[1].aggregates.size(), 4u);
  EXPECT_EQ(ups[2].aggregates.size(), 4u);
  EXPECT_EQ(ups[3].aggregates.size(), 2u);
  EXPECT_EQ(base::FormatRFC3339(ups[3].aggregates[0].period_start), "2026-12-26T11:00:00Z");
  // At least the three readings of 11:00, 11:01 and 11:02 went into it, and none still to come.
  EXPECT_GE(ups[3].aggregates[0].samples, 3);
  EXPECT_LE(ups[3].aggregates[0].samples, readings);
  EXPECT_EQ(lines_.Starting("metrics upload failed: ").size(), 2u);
}

TEST_F(ObserveTest, WithoutAControllerNothingIsReportedOrUploaded) {
  with_cloud_ = false;
  MetricsAggregator agg(std::chrono::hours(1));
  args_.agg = &agg;
  Start();
  ASSERT_TRUE(lines_.WaitTicks(1));
  Tick();
  EXPECT_EQ(agg.buckets(), 0u);
  EXPECT_TRUE(cloud_.Requests().empty());
}

}  // namespace
}  // namespace pelmor::host

namespace pelmor::host {
namespace {

using namespace observe_test;

TEST_F(ObserveTest, TheNetworkIsCheckedOnTheFirstPassAndEveryThirdAfterIt) {
  testing::FakeNetwork net;
  net.Add({.name = "br0", .up = true});
  net.Add({.name = "tap0", .up = true});
  nic::Inventory inventory{net};
  nic::Substrate substrate{inventory, net};
  NetworkKeeper keeper(substrate, inventory, linkKernel{});
  args_.network = &keeper;
  cfg_.net->Set({.parent = "br0", .system_tap = "tap0", .addrs = {{"10.37.5.129/32", "br0"}}});
  Start();
  ASSERT_TRUE(lines_.WaitTicks(1));
  Probe();
  EXPECT_EQ(lines_.Starting("network: re-converged").size(), 1u);
  for (int pass = 2; pass <= 4; ++pass) {
    net.SetPrefixes("br0", {});  // the address goes before every pass
    Tick();
    Probe();
    EXPECT_EQ(lines_.Starting("network: re-converged").size(), pass < 4 ? 1u : 2u) << pass;
  }
}

}  // namespace
}  // namespace pelmor::host
