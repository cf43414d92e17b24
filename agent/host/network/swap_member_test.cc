/*
 * Swaps the member of a bridge in a fake network and checks what ends up in bridge.json, in the
 * adapters' settings and in the log. Host sets up a bridge with "Ethernet" in it and "Ethernet 2"
 * standing by, and the tests swap the second in for the first. The swapMember test adds the wait
 * for the network, with a fake clock whose recorded sleeps show how long it lasted.
 */
#include "agent/host/network/swap_member.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/nic/fake_network.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using nic::Adapter;

// The guid is the name in braces, so "Ethernet 2" is expected in the record as "{Ethernet 2}".
Adapter wired(std::string name, std::string mac) {
  return Adapter{.name = name, .up = true, .ip_bound = true, .guid = "{" + name + "}", .mac = mac};
}

// The order of the fields matters: inventory is built from net, and bridges from inventory, net
// and clock, so those must be declared first.
struct Host {
  testing::TempDir dir;
  Config config;
  testing::FakeNetwork net;
  testing::FakeClock clock;
  nic::Inventory inventory{net};
  nic::Bridges bridges{inventory, net, clock};
  testing::LogCapture log;
  base::Context ctx = base::Context::Background();

  Host() {
    // The state folder follows from this path, which puts the record in the same folder, where
    // path() looks for it.
    config.assignment_cache = dir.Path("assignment.json");
    net.Add(wired("Ethernet", "001122334455"));
    net.Add(wired("Ethernet 2", "0a0000000002"));
    net.Add({.name = nic::kTapName, .guid = "{tap}", .tap = true}, false);
    net.AddBridge(nic::kBridgeName, {"Ethernet", nic::kTapName});
    // The current member starts at "0" so that a recorded "3" put back on it is visible. The
    // incoming one has its own "3" and an rsc6 of "1", which the swap should record.
    net.SetSettings("Ethernet", {{nic::kChecksumKeyword, "0"}});
    net.SetSettings("Ethernet 2", {{nic::kChecksumKeyword, "3"}, {nic::kRsc6Keyword, "1"}});
  }
  std::string path() const { return dir.Path("bridge.json"); }
};

TEST(SwapMemberRecorded, TheRecordTravelsThroughBridgeJson) {
  Host h;
  BridgeRecord before{.guid = "{Ethernet}",
                      .keyword = nic::kChecksumKeyword,
                      .value = "3",
                      .rsc4 = "1",
                      .rsc6 = "",
                      .built = base::OffsetTime{},
                      .restarted = true};
  ASSERT_TRUE(WriteBridgeRecord(h.path(), before));
  ASSERT_TRUE(
      swapMemberRecorded(h.config, h.ctx, h.bridges, nic::kBridgeName, "Ethernet 2", h.log.log()));
  // The outgoing member got the recorded values back.
  EXPECT_EQ(h.net.Settings("Ethernet")[nic::kChecksumKeyword], "3");
  EXPECT_EQ(h.net.Settings("Ethernet")[nic::kRsc4Keyword], "1");
  base::Result<BridgeRecordRead> after = ReadBridgeRecord(h.path());
  ASSERT_TRUE(after && after->found);
  // Starting from a copy means the build time and the restart flag must come through unchanged;
  // only the adapter's keys may differ.
  BridgeRecord want = before;
  want.guid = "{Ethernet 2}";
  want.value = "3";
  want.rsc4 = "";
  want.rsc6 = "1";
  EXPECT_EQ(after->record, want);
}

TEST(SwapMemberRecorded, NoRecordPutsNothingBackAndARefusalWritesNothing) {
  Host h;
  ASSERT_TRUE(
      swapMemberRecorded(h.config, h.ctx, h.bridges, nic::kBridgeName, "Ethernet 2", h.log.log()));
  // A value put back on the outgoing member would appear among the changes as a SetSetting.
  for (const std::string& c : h.net.Changes()) EXPECT_FALSE(c.starts_with("SetSetting")) << c;
  base::Result<BridgeRecordRead> after = ReadBridgeRecord(h.path());
  ASSERT_TRUE(after && after->found);
  EXPECT_EQ(after->record.guid, "{Ethernet 2}");
  EXPECT_FALSE(after->record.restarted);

  // The first swap made "Ethernet 2" a member, so asking for it again is refused. With the old
  // file removed, any record found afterwards would have been written by the refused call.
  std::filesystem::remove(h.path());
  base::Status refused =
      swapMemberRecorded(h.config, h.ctx, h.bridges, nic::kBridgeName, "Ethernet 2", h.log.log());
  EXPECT_EQ(base::MessageOf(refused),
            "\"Ethernet 2\" is not a standalone physical adapter to swap into Pelmor bridge");
  EXPECT_FALSE(std::filesystem::exists(h.path()));
}

TEST(SwapMemberRecorded, AFailedWriteIsOnlyLogged) {
  Host h;
  std::filesystem::create_directory(h.path());  // a folder where the file should be
  ASSERT_TRUE(
      swapMemberRecorded(h.config, h.ctx, h.bridges, nic::kBridgeName, "Ethernet 2", h.log.log()));
  // The folder makes the read fail too, but that passes silently as an empty record; the one line
  // comes from the write and holds the value "3" that could not be saved.
  ASSERT_EQ(h.log.Lines().size(), 1u);
  EXPECT_THAT(h.log.Lines()[0],
              ::testing::MatchesRegex(
                  "network: could not keep the record of Ethernet 2's checksum offload \\(.+\\); "
                  "it was 3"));
}

// The fake clock, cancelling the caller's context at its Nth sleep.
class CancellingClock final : public base::Clock {
 public:
  CancellingClock(testing::FakeClock& inner, std::function<void()> cancel, int at)
      : inner_(inner), cancel_(std::move(cancel)), at_(at) {}
  base::Time Now() override { return inner_.Now(); }
  base::SteadyTime SteadyNow() override { return inner_.SteadyNow(); }
  // The inner clock records the sleep and its answer is dropped, because the context may be
  // cancelled just after it; the return value has to reflect that for the wait to stop.
  bool Sleep(const base::Context& ctx, base::Duration duration) override {
    (void)inner_.Sleep(ctx, duration);
    if (++sleeps_ == at_) cancel_();
    return !ctx.Done();
  }

 private:
  testing::FakeClock& inner_;
  std::function<void()> cancel_;
  const int at_;
  int sleeps_ = 0;
};

TEST(SwapMember, WaitsForTheNetworkOnlyAsLongAsTheContext) {
  Host h;
  // The address and the default route are there but the gateway has no known MAC, so each read
  // stays incomplete.
  h.net.SetPrefixes(nic::kBridgeName, {"192.168.1.20/24"});
  h.net.AddRoute4(nic::kBridgeName, "0.0.0.0/0", "192.168.1.1", 1);
  // No gateway MAC yet: the wait (a second between reads) ends with the context, here at the
  // third sleep, and the swap still succeeded.
  auto [ctx, cancel] = base::WithCancel(h.ctx);
  CancellingClock clock(h.clock, cancel, 3);
  EXPECT_TRUE(swapMember(h.config, ctx, h.bridges, h.inventory, nic::kBridgeName, "Ethernet 2",
                         h.log.log(), clock));
  cancel();
  // With the cancel at the third sleep there are three reads, each followed by one sleep, and no
  // fourth read.
  EXPECT_EQ(h.clock.Sleeps(), (std::vector<base::Duration>(3, std::chrono::seconds(1))));

  Host answered;
  answered.net.SetPrefixes(nic::kBridgeName, {"192.168.1.20/24"});
  answered.net.AddRoute4(nic::kBridgeName, "0.0.0.0/0", "192.168.1.1", 1);
  // With the MAC known the first read is complete, so the wait ends before any sleep.
  answered.net.SetNeighbour("192.168.1.1", "52:54:00:00:00:01");
  EXPECT_TRUE(swapMember(answered.config, answered.ctx, answered.bridges, answered.inventory,
                         nic::kBridgeName, "Ethernet 2", answered.log.log(), answered.clock));
  EXPECT_TRUE(answered.clock.Sleeps().empty());

  // "Ethernet" is already in the bridge, so the swap itself is refused and its error comes back
  // without any wait.
  Host refused;
  EXPECT_FALSE(swapMember(refused.config, refused.ctx, refused.bridges, refused.inventory,
                          nic::kBridgeName, "Ethernet", refused.log.log(), refused.clock));
}

}  // namespace
}  // namespace pelmor::host
