#include "agent/host/network/link_mirror.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "testing/log_capture.h"

namespace pelmor::host {
namespace {

using ::testing::ElementsAre;

struct Guest {
  std::vector<std::string> sets;
  int announced = 0;
  int failures_left = 0;
  int asks = 0;
  nic::MemberInfo member{"eth0", 10'000'000'000, true};

  MirrorDeps deps() {
    return {.member = [this](const std::string&) { return member; },
            .set_link = [this](const base::Context&, bool up) -> base::Status {
              sets.push_back(up ? "up" : "down");
              if (failures_left > 0) {
                --failures_left;
                return base::Fail(base::Error("platform: no guest monitor to set the link on"));
              }
              return {};
            },
            .announce = [this](const base::Context&) -> base::Status {
              ++announced;
              return {};
            },
            .ask_now = [this] { ++asks; }};
  }
};

nic::Spec bridge() {
  nic::Spec s;
  s.parent = "Pelmor bridge";
  s.bridge = true;
  return s;
}

const base::Context kBg = base::Context::Background();

TEST(LinkMirror, FollowsTheMemberAndAnnouncesOnReturn) {
  Guest g;
  testing::LogCapture log;
  linkMirror m;
  mirrorLink(bridge(), kBg, m, g.deps(), log.log());
  mirrorLink(bridge(), kBg, m, g.deps(), log.log());  // an unchanged state sends nothing
  EXPECT_THAT(g.sets, ElementsAre("up"));
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(g.announced, 0);

  g.member.up = false;
  mirrorLink(bridge(), kBg, m, g.deps(), log.log());
  g.member.up = true;
  mirrorLink(bridge(), kBg, m, g.deps(), log.log());
  EXPECT_THAT(g.sets, ElementsAre("up", "down", "up"));
  EXPECT_THAT(log.Lines(),
              ElementsAre(::testing::HasSubstr("network: eth0 has no carrier; the guest's link is "
                                               "down with it, so Windows sees the bridge down"),
                          ::testing::HasSubstr(
                              "network: eth0 has its carrier back; the guest's link is up again")));
  EXPECT_EQ(g.asks, 1);
  EXPECT_EQ(g.announced, 1);

  // Not bridged: nothing at all.
  nic::Spec macvtap;
  macvtap.parent = "eth0";
  linkMirror other;
  mirrorLink(macvtap, kBg, other, g.deps(), log.log());
  mirrorLink(std::nullopt, kBg, other, g.deps(), log.log());
  EXPECT_EQ(g.sets.size(), 3u);
}

TEST(LinkMirror, NoMemberAndFailuresLoggedOncePerStretch) {
  Guest g;
  g.member = {};
  g.failures_left = 5;
  testing::LogCapture log;
  linkMirror m;
  for (int i = 0; i < 6; ++i) mirrorLink(bridge(), kBg, m, g.deps(), log.log());
  EXPECT_EQ(g.sets.size(), 6u) << "every call tries again";
  EXPECT_THAT(log.Lines(),
              ElementsAre(::testing::HasSubstr(
                              "network: could not set the guest's link down to follow the bridge's "
                              "household NIC (none is in the bridge): platform: no guest monitor "
                              "to set the link on"),
                          ::testing::HasSubstr("network: the bridge's household NIC (none is in "
                                               "the bridge) has no carrier")));
  // Up after that down is a return.
  g.member = {"eth0", 0, true};
  mirrorLink(bridge(), kBg, m, g.deps(), log.log());
  EXPECT_EQ(g.announced, 1) << "up after an earlier down is a return";
}

// The keeper follows only during a run of the loop, afresh at each run, and never after the
// context has ended.
TEST(MirrorKeeper, FollowsOnlyDuringARunOfTheLoop) {
  Guest g;
  testing::LogCapture log;
  mirrorKeeper k;
  k.follow(bridge(), kBg, g.deps(), log.log());
  EXPECT_TRUE(g.sets.empty()) << "before the loop's first run";

  k.start();
  k.follow(bridge(), kBg, g.deps(), log.log());
  g.member.up = false;
  k.follow(bridge(), kBg, g.deps(), log.log());
  k.stop();
  g.member.up = true;
  k.follow(bridge(), kBg, g.deps(), log.log());
  EXPECT_THAT(g.sets, ElementsAre("up", "down")) << "between runs nothing is followed";

  // The next run sets the link as its first step, which is no return.
  k.start();
  k.follow(bridge(), kBg, g.deps(), log.log());
  EXPECT_THAT(g.sets, ElementsAre("up", "down", "up"));
  EXPECT_EQ(g.announced, 0);
  EXPECT_EQ(log.Lines().size(), 1u);

  auto [ended, cancel] = base::WithCancel(kBg);
  cancel();
  g.member.up = false;
  k.follow(bridge(), ended, g.deps(), log.log());
  EXPECT_EQ(g.sets.size(), 3u) << "an ended context follows nothing";
}

// The loop's network check and the interface-change task follow at the same time: one step at a
// time, so that no two link changes reach the guest at once and each return is announced once.
TEST(MirrorKeeper, OneStepAtATimeFromTwoTasks) {
  std::atomic<int> in_flight = 0, overlaps = 0, sets = 0, announced = 0;
  std::atomic<bool> up = true;
  MirrorDeps deps{.member =
                      [&](const std::string&) {
                        return nic::MemberInfo{"eth0", 0, up};
                      },
                  .set_link = [&](const base::Context&, bool) -> base::Status {
                    if (in_flight.fetch_add(1) != 0) ++overlaps;
                    ++sets;
                    for (int i = 0; i < 20; ++i) std::this_thread::yield();  // a wider window
                    in_flight.fetch_sub(1);
                    return {};
                  },
                  .announce = [&](const base::Context&) -> base::Status {
                    ++announced;
                    return {};
                  },
                  .ask_now = {}};
  testing::LogCapture log;
  mirrorKeeper k;
  k.start();
  k.follow(bridge(), kBg, deps, log.log());  // the first step of the run: up, no line
  {
    std::jthread loop([&] {
      for (int i = 0; i < 2000; ++i) k.follow(bridge(), kBg, deps, log.log());
    });
    std::jthread changes([&] {
      for (int i = 0; i < 2000; ++i) {
        up = !up;
        k.follow(bridge(), kBg, deps, log.log());
      }
    });
  }
  EXPECT_EQ(overlaps, 0);
  // Every set was a change, logged with its line; every return announced once.
  const std::vector<std::string> lines = log.Lines();
  const int downs = static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const auto& l) {
    return l.find("has no carrier") != std::string::npos;
  }));
  EXPECT_EQ(static_cast<int>(lines.size()), sets - 1);
  EXPECT_EQ(announced, sets - 1 - downs);
}

}  // namespace
}  // namespace pelmor::host
