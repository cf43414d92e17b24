/*
 * Drives Monitor::evaluate with chosen times instead of waiting, and checks what it reboots, logs
 * and saves. The fixture's callbacks read its fields, so a test that changes the contact, the
 * fabric or the fabric's error between two ticks changes what the next tick sees. The fixture
 * carries the episode and its flag from one tick to the next. One test goes through Run instead,
 * where the episode comes from the store and the time from a fake clock.
 */
#include "agent/guestagent/deadman/monitor.h"

#include <gtest/gtest.h>

#include <vector>

#include "agent/guestagent/deadman/deadline.h"
#include "base/rfc3339.h"

namespace pelmor::deadman {
namespace {

using namespace std::chrono_literals;

const base::Context kCtx = base::Context::Background();

// A store in memory that counts what it was given.
class MemoryState final : public StateStore {
 public:
  // Also what Load returns, so a test plays an episode left by an earlier boot by assigning it.
  Episode saved;
  std::vector<LastEpisode> last;
  // Tells an episode saved once from one rewritten at each tick, which looks the same in saved.
  int saves = 0;
  Episode Load() override { return saved; }
  base::Status Save(const Episode& e) override {
    saved = e;
    ++saves;
    return {};
  }
  base::Status SaveLast(const LastEpisode& l) override {
    last.push_back(l);
    return {};
  }
};

class MonitorTest : public ::testing::Test {
 protected:
  // Now, Tick and Gate stay unset: evaluate is handed its time, and the tests that need a loop or
  // a gate set them.
  void SetUp() override {
    monitor.Node = "guest";
    monitor.Base = 6min;
    monitor.Window = 1min;
    monitor.LastContact = [this] { return contact; };
    monitor.Fabric = [this](const base::Context&) -> base::Result<Fabric> {
      if (!fabric_error.empty()) return base::Fail(base::Error(fabric_error));
      return fabric;
    };
    monitor.Reboot = [this](const base::Context&) -> base::Status {
      ++reboots;
      return {};
    };
    monitor.Logf = base::Logf([this](std::string_view line) { lines.emplace_back(line); });
    monitor.State = &state;
  }

  // One tick at `t`.
  void Tick(base::Time t) { episode = monitor.evaluate(kCtx, t, episode, in_episode); }

  const base::Time t0 = *base::ParseRFC3339("2026-12-26T10:00:00Z");
  base::Time contact = t0;
  Fabric fabric;
  std::string fabric_error;
  int reboots = 0;
  std::vector<std::string> lines;
  // Declared before the monitor that keeps a pointer to it, so it is destroyed after the monitor.
  MemoryState state;
  Monitor monitor;
  Episode episode;
  bool in_episode = false;
};

TEST_F(MonitorTest, FreshUntilTheDeadlineThenRebootsOnce) {
  // Computed from the same base, window and node name as the monitor's, so the test needs no fixed
  // figure for the jitter.
  const base::Duration deadline = EffectiveDeadman(6min, 1min, "guest:0");
  // One nanosecond short of the deadline is still fresh; the next tick shows that the deadline
  // itself already counts as silence.
  Tick(t0 + deadline - 1ns);
  EXPECT_EQ(reboots, 0);
  EXPECT_TRUE(lines.empty());
  Tick(t0 + deadline);
  EXPECT_EQ(reboots, 1);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"host agent unreachable — rebooting to recover / fail over",
                                      "deadman: rebooting (attempt 1, quorum-safe)"}));
  // Saved before the reboot was asked, so the next boot continues the episode.
  EXPECT_EQ(state.saved.attempt, 1);
  // The episode starts at the tick that found the link silent, not at the last contact, t0.
  EXPECT_EQ(state.saved.since.time, t0 + deadline);
  EXPECT_EQ(state.saved.last_reboot.time, t0 + deadline);

  // Within two hours of that reboot a stale tick holds, silently.
  lines.clear();
  Tick(t0 + deadline + 1h);
  EXPECT_EQ(reboots, 1);
  EXPECT_TRUE(lines.empty());
  // Two hours on, the second reboot.
  Tick(t0 + deadline + 2h);
  // Exactly two hours is enough: the spacing includes its bound.
  EXPECT_EQ(reboots, 2);
  EXPECT_EQ(lines, (std::vector<std::string>{"deadman: rebooting (attempt 2, quorum-safe)"}));

  // Contact returns: the episode closes and is handed to the host.
  lines.clear();
  contact = t0 + 3h;
  Tick(t0 + 3h);
  EXPECT_FALSE(in_episode);
  ASSERT_EQ(state.last.size(), 1u);
  EXPECT_EQ(state.last[0].since.time, t0 + deadline);
  EXPECT_EQ(state.last[0].until.time, t0 + 3h);
  EXPECT_EQ(state.last[0].reboots, 2);
  // The store is emptied as well, so the next boot finds no episode to continue.
  EXPECT_EQ(state.saved, Episode{});
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{"host-agent link restored — resuming normal operation (unreachable "
                                "since " +
                                base::FormatRFC3339(t0 + deadline) + ", 2 reboot(s))"}));
}

// The whole is the peers plus this node, so twice the connected peers must exceed peers + 1. With
// 3 peers, 2 connected are just half of 4 and not enough, while 3 are. With 1 peer the best is 1
// of 2, so a quorate pair holds. {2, 0, false} may reboot because no quorum is left to lose.
TEST_F(MonitorTest, QuorumFormula) {
  struct Case {
    Fabric fabric;
    bool safe;
  } cases[] = {
      {{0, 0, true}, true},  {{2, 1, true}, false}, {{2, 2, true}, true},
      {{2, 0, false}, true}, {{1, 1, true}, false}, {{4, 2, true}, false},
      {{4, 3, true}, true},  {{3, 2, true}, false}, {{3, 3, true}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quorumSafe(c.fabric), c.safe)
        << c.fabric.peers << " peers, " << c.fabric.connected << " connected";
  }
}

TEST_F(MonitorTest, HoldsWhenRebootWouldDropQuorumAndLogsItOnce) {
  fabric = {2, 1, true};
  // Contact stays at t0, so both ticks are past the deadline. The second finds the same reason to
  // hold and neither logs nor saves again.
  Tick(t0 + 10min);
  Tick(t0 + 11min);
  EXPECT_EQ(reboots, 0);
  EXPECT_TRUE(in_episode);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "host agent unreachable — degraded, holding (quorum-critical (rebooting "
                       "would drop a serving peer))"}));
  EXPECT_EQ(state.saved.since.time, t0 + 10min);
  EXPECT_EQ(state.saves, 1);

  // The peer connects: the first reboot of the held episode needs no spacing.
  fabric = {2, 2, true};
  Tick(t0 + 12min);
  EXPECT_EQ(reboots, 1);
  // The start survives the hold, so the episode's length counts from the first silent tick and not
  // from the reboot.
  EXPECT_EQ(state.saved.since.time, t0 + 10min);
}

TEST_F(MonitorTest, UnreadableFabricHoldsAndMakesTheGateUnknown) {
  Gate gate;
  // A clock that stands still makes the rendered age predictable.
  gate.Now = [this] { return t0; };
  monitor.Gate = &gate;
  fabric_error = "drbdsetup status --json: exit status 20";
  Tick(t0 + 10min);
  EXPECT_EQ(reboots, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "host agent unreachable — degraded, holding (cluster state unreadable "
                       "(drbdsetup status --json: exit status 20))"}));
  // An unreadable state is published as unknown, not as a refusal. The next good reading replaces
  // it, with 0 here because 1 connected peer of 3 nodes is no majority.
  EXPECT_EQ(gate.Render(), "pelmor-gate/1 allowed=? age=?\n");
  fabric_error.clear();
  fabric = {2, 1, true};
  Tick(t0 + 11min);
  EXPECT_EQ(gate.Render(), "pelmor-gate/1 allowed=0 age=0\n");
}

TEST_F(MonitorTest, NoStampMeansNoSilenceAndALoadedEpisodeEndsAtTheFirstTick) {
  contact = base::kZeroTime;
  episode = Episode{1, {t0, 0}, {t0, 0}};
  in_episode = true;
  Tick(t0 + 24h);
  EXPECT_EQ(reboots, 0);
  EXPECT_FALSE(in_episode);
  ASSERT_EQ(state.last.size(), 1u);
  // This reboot came with the loaded episode; the tick itself asked for none.
  EXPECT_EQ(state.last[0].reboots, 1);
}

TEST_F(MonitorTest, RunLoadsTheStoreAndStopsWithItsContext) {
  state.saved = Episode{1, {t0, 0}, {t0, 0}};
  contact = base::kZeroTime;
  monitor.Tick = 1ms;
  monitor.Now = [this] { return t0 + 1min; };
  auto [ctx, cancel] = base::WithCancel(kCtx);
  // Cancels too, so that a reboot asked for by mistake ends the loop and fails the checks instead
  // of hanging the test.
  monitor.Reboot = [&cancel](const base::Context&) -> base::Status {
    cancel();
    return {};
  };
  // The loaded episode closes at the first tick; then the loop runs until the context ends.
  monitor.Logf = base::Logf([&, c = cancel](std::string_view line) {
    // Closing the episode logs a line, and that line ends the context, so the test needs no
    // timeout.
    lines.emplace_back(line);
    c();
  });
  base::Status ran = monitor.Run(ctx);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "context canceled");
  ASSERT_EQ(state.last.size(), 1u);
  // The end is the fake clock's time, which shows that Run takes its time from Now.
  EXPECT_EQ(state.last[0].until.time, t0 + 1min);
}

}  // namespace
}  // namespace pelmor::deadman
