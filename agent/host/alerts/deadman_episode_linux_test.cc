/*
 * Checks the wording of the host-unreachable alert, the passes that collect an episode, and the
 * collection itself against a fake guest. The collection test changes the guest's answer between
 * calls on one connection and watches a notifier that records what it is sent. UTC is passed in so
 * that the expected times do not depend on the machine's zone.
 */
#include <gtest/gtest.h>

#include "agent/host/alerts/deadman_episode.h"
#include "agent/host/guest/guest_system_test_support.h"
#include "testing/probe_notifier.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;

// 2026-12-26 21:04:30 UTC, a Saturday.
const base::Time kSince = base::Time(std::chrono::seconds(1'798'319'070));

// The outage of 65m31s runs from 21:04:30 to 22:10:01. The clock times drop their seconds, giving
// 21:04 and 22:10, while the length is rounded, giving 1h6m0s.
TEST(HostUnreachableAlertTest, SaysWhatTheGuestDid) {
  struct Case {
    int64_t reboots;
    std::string guest;
  };
  // One count for each wording: none, once and several times.
  for (const Case& c :
       {Case{0, "kept serving on its own and waited"}, Case{1, "restarted itself once to recover"},
        Case{3, "restarted itself 3 times to recover"}}) {
    SCOPED_TRACE(c.reboots);
    notify::Alert a =
        hostUnreachableAlert("node-a", kSince, kSince + 65min + 31s, c.reboots, tz::UTC());
    EXPECT_EQ(a.key, "host-unreachable");
    EXPECT_EQ(a.kind, "event");
    EXPECT_EQ(a.severity, "warning");
    EXPECT_EQ(a.title, "Pelmor: the host agent was unreachable");
    EXPECT_EQ(a.body,
              "machine node-a's host agent was unreachable from Sat 26 Dec 21:04 to 22:10 "
              "(1h6m0s). The VM " +
                  c.guest +
                  ". It is back now; if this was not a planned restart of the machine, "
                  "check why the agent stopped.");
  }
}

TEST(DeadmanEpisodeTest, CollectedOnTheFirstSeventhAndThirteenthPass) {
  std::vector<int64_t> passes;
  // Runs past 12 to show that no later pass up to 19 collects, 18 included.
  for (int64_t p = 0; p < 20; ++p) {
    if (collectsDeadmanEpisode(p)) passes.push_back(p);
  }
  EXPECT_EQ(passes, (std::vector<int64_t>{0, 6, 12}));
}

class DeadmanCollectTest : public ::testing::Test, public testsupport::GuestSystemFixture {};

// Three replies in turn: nothing found, an episode, a failure. Only the second may reach the
// notifier.
TEST_F(DeadmanCollectTest, AFinishedEpisodeIsRaisedAndNoneIsNot) {
  testing::ProbeNotifier n;
  auto client = Dial();
  ASSERT_NE(client, nullptr);
  // Other requests get a plain success, so that the connection stays usable.
  guest_.Answer([](const testing::SeenRequest& rq) {
    if (rq.verb == "deadman.episode") return testing::GuestAnswer::Ok(R"({"found":false})");
    return testing::GuestAnswer::Ok();
  });
  collectDeadmanEpisode(cfg_, base::Context::Background(), client->client(), &n, log_.log(),
                        tz::UTC());
  EXPECT_TRUE(n.Got().empty());
  // From 21:04:30 to 21:20:00 is 15m30s, exactly on the half minute, which rounds up to the 16m0s
  // expected below.
  guest_.Answer([](const testing::SeenRequest& rq) {
    if (rq.verb == "deadman.episode") {
      return testing::GuestAnswer::Ok(R"({"found":true,"episode":{"since":"2026-12-26T21:04:30Z",)"
                                      R"("until":"2026-12-26T21:20:00Z","reboots":0}})");
    }
    return testing::GuestAnswer::Ok();
  });
  collectDeadmanEpisode(cfg_, base::Context::Background(), client->client(), &n, log_.log(),
                        tz::UTC());
  ASSERT_EQ(n.Got().size(), 1u);
  EXPECT_NE(n.Got()[0].body.find("from Sat 26 Dec 21:04 to 21:20 (16m0s)"), std::string::npos)
      << n.Got()[0].body;
  guest_.Answer([](const testing::SeenRequest& rq) {
    if (rq.verb == "deadman.episode") return testing::GuestAnswer::Fail("no deadman here");
    return testing::GuestAnswer::Ok();
  });
  collectDeadmanEpisode(cfg_, base::Context::Background(), client->client(), &n, log_.log(),
                        tz::UTC());
  // Still the one alert from before: the failure shows up in the log alone.
  EXPECT_EQ(n.Got().size(), 1u);
  EXPECT_EQ(log_.Lines().back(), "deadman: could not collect the guest's episode: no deadman here");
}

}  // namespace
}  // namespace pelmor::host
