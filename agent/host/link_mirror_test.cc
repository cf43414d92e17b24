/*
 * Feeds mirrorLink a sequence of NIC states and checks the link commands, announcements and log
 * lines that follow. Guest plays both sides: a test sets the reading it returns, and its callbacks
 * record what mirrorLink does. The linkMirror handed from call to call carries the memory of
 * earlier calls, so a scenario has to keep using the same one.
 */
#include "agent/host/link_mirror.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

  // The callbacks hold `this`, so the Guest has to outlive the deps. They read its fields when
  // called, which is why changing `member` between two calls is enough to stage an event.
  MirrorDeps deps() {
    return {.member = [this](const std::string&) { return member; },
            .set_link = [this](const base::Context&, bool up) -> base::Status {
              // Recorded before the failure is decided, so `sets` counts attempts, not successes.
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
  // The first state is sent even though nothing changed, but an up with no earlier down is neither
  // logged nor announced.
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
  // One full round of down and up costs a single ask and a single announcement.
  EXPECT_EQ(g.asks, 1);
  EXPECT_EQ(g.announced, 1);

  // Not bridged: nothing at all.
  nic::Spec macvtap;
  // Here `bridge` is not set, unlike in bridge(), and the next call has no spec at all. The three
  // commands from before stay the total.
  macvtap.parent = "eth0";
  linkMirror other;
  mirrorLink(macvtap, kBg, other, g.deps(), log.log());
  mirrorLink(std::nullopt, kBg, other, g.deps(), log.log());
  EXPECT_EQ(g.sets.size(), 3u);
}

TEST(LinkMirror, NoMemberAndFailuresLoggedOncePerStretch) {
  Guest g;
  g.member = {};
  // Of the six calls below, five fail and the sixth succeeds. The first failure is logged, the
  // next four are silent, and the success adds the line about the missing carrier.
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
  // The down that finally went through is still remembered in `m`, so this up counts as a return.
  mirrorLink(bridge(), kBg, m, g.deps(), log.log());
  EXPECT_EQ(g.announced, 1) << "up after an earlier down is a return";
}

}  // namespace
}  // namespace pelmor::host
