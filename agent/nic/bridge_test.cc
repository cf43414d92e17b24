/*
 * Drives building, destroying and swapping the bridge against one fake network, which is both the
 * state the inventory reads and the tool that changes it. Tests compare its log of commands, in
 * order, with the layout and the Offload record that result. Setting `lacks` sends an operation
 * down its shell verb path, and FailOn makes a matching command fail, which shows what record
 * comes back from a half-done operation. Bridge waits run on a fake clock; the ShellVerbs test
 * near the end uses real time and a latch instead.
 */
#include "agent/nic/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>

#include "agent/nic/tap.h"
#include "base/duration.h"
#include "base/quote.h"
#include "testing/fake_clock.h"
#include "testing/nic/fake_network.h"

namespace pelmor::nic {
namespace {

using ::testing::ElementsAre;
using testing::FakeNetwork;
using ::testing::IsEmpty;

const std::string kChk = kChecksumKeyword;

// The GUID is the name in braces, so expected commands and records can be written out by hand:
// "Ethernet" has "{Ethernet}". It stays the same when the adapter is renamed.
Adapter wired(std::string name, std::string mac) {
  return Adapter{.name = name,
                 .if_type = kIfTypeEthernet,
                 .up = true,
                 .ip_bound = true,
                 .desc = "Intel(R) Ethernet Connection",
                 .guid = "{" + name + "}",
                 .mac = mac};
}

Adapter freeTap(std::string name, std::string desc = "TAP-Windows Adapter V9") {
  Adapter a = wired(name, "00ff00000001");
  a.desc = desc;
  a.tap = true;
  return a;
}

// A PC with a wired adapter (checksum offload on, RSC on for IPv4 only) and a free TAP adapter.
struct Pc {
  // Declaration order matters: the inventory and the bridges refer to the network and the clock,
  // so those two are constructed first and destroyed last.
  FakeNetwork net;
  testing::FakeClock clock;
  Inventory inventory{net};
  Bridges bridges{inventory, net, clock};
  base::Context ctx = base::Context::Background();

  Pc() {
    net.Add(wired("Ethernet", "001122334455"), true, 1'000'000'000);
    // The third setting, RSC for IPv6, is left out on purpose: it reads as empty, which exercises
    // the absent case in each test that starts from here.
    net.SetSettings("Ethernet", {{kChk, "3"}, {kRsc4Keyword, "1"}});
    net.Add(freeTap("Ethernet 3"), false);
  }
  // Bridged as BuildBridge leaves it, the changes forgotten.
  Offload built() {
    // A failed build is reported with EXPECT, since gtest's ASSERT macros return without a value
    // and cannot be used in a function that returns one.
    OffloadResult r = bridges.BuildBridge(ctx, "Ethernet");
    EXPECT_TRUE(r.status) << base::MessageOf(r.status);
    return r.record;
  }
};

// What offloadOff should return for Pc's wired adapter: the values from before the change, "3" and
// "1", with the last field empty because that setting is absent.
const Offload kEthernetRecord{"{Ethernet}", kChk, "3", "1", ""};

TEST(BuildBridge, ByNetshTurnsOffloadsOffFirstAndARerunChangesNothing) {
  Pc pc;
  OffloadResult r = pc.bridges.BuildBridge(pc.ctx, "Ethernet");
  ASSERT_TRUE(r.status) << base::MessageOf(r.status);
  EXPECT_EQ(r.record, kEthernetRecord);
  // All three reads come before the first SettingOff, and the IPv6 keyword is read but not turned
  // off because it came back empty. The TAP is already renamed when the bridge is created, yet its
  // GUID is still {Ethernet 3}. The pin uses the bridge's first name, then the rename follows.
  EXPECT_THAT(
      pc.net.Changes(),
      ElementsAre("ReadSetting Ethernet *IPChecksumOffloadIPv4", "ReadSetting Ethernet *RscIPv4",
                  "ReadSetting Ethernet *RscIPv6", "SettingOff Ethernet *IPChecksumOffloadIPv4",
                  "SettingOff Ethernet *RscIPv4", "Rename Ethernet 3 -> Pelmor guest link",
                  "CreateBridge {Ethernet} {Ethernet 3}", "PinMAC Network Bridge 001122334455",
                  "Rename Network Bridge -> Pelmor bridge"));
  EXPECT_EQ(pc.inventory.master("Ethernet"), kBridgeName);
  EXPECT_EQ(pc.inventory.master(kTapName), kBridgeName);

  // The second build finds the member already under our bridge and returns before reading a
  // setting, so even the read commands, which the log also counts, do not grow.
  size_t before = pc.net.Changes().size();
  OffloadResult again = pc.bridges.BuildBridge(pc.ctx, "Ethernet");
  EXPECT_TRUE(again.status);
  EXPECT_TRUE(again.record.Empty());
  EXPECT_EQ(pc.net.Changes().size(), before);
}

TEST(BuildBridge, ByTheFolderTurnsOffloadsOffOnlyOnceBridged) {
  Pc pc;
  pc.net.lacks = {"create"};
  OffloadResult r = pc.bridges.BuildBridge(pc.ctx, "Ethernet");
  ASSERT_TRUE(r.status) << base::MessageOf(r.status);
  EXPECT_EQ(r.record, kEthernetRecord);
  // With the verb path the first setting is read only after the verb has run; in the netsh test
  // the same read is the very first command. The size check guards the indexing below it.
  std::vector<std::string> changes = pc.net.Changes();
  ASSERT_GE(changes.size(), 3u);
  EXPECT_EQ(changes[0], "Rename Ethernet 3 -> Pelmor guest link");
  EXPECT_EQ(changes[1], "InvokeVerb createbridge Pelmor guest link + Ethernet");
  EXPECT_EQ(changes[2], "ReadSetting Ethernet *IPChecksumOffloadIPv4");
  EXPECT_EQ(changes.back(), "Rename Network Bridge -> Pelmor bridge");
}

// Every case must be refused before the first logged command. As the log includes setting reads,
// an empty one shows that the refusal came ahead of offloadOff as well as ahead of the renames.
TEST(BuildBridge, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(FakeNetwork&)> setup;
    std::string member;
    std::string error;
  };
  std::vector<Case> cases{
      {"NoSuchAdapter", [](FakeNetwork&) {}, "Ethernet 9",
       R"(no adapter named "Ethernet 9" to bridge)"},
      {"EmptyName", [](FakeNetwork&) {}, "", R"(no adapter named "" to bridge)"},
      {"AnotherBridge",
       [](FakeNetwork& n) {
         n.Add(wired("Ethernet 2", "0a0000000002"));
         n.AddBridge("Network Bridge", {"Ethernet 2"});
       },
       "Ethernet",
       R"(this machine already has a bridge ("Network Bridge") that is not ours; Windows allows one)"},
      {"OurBridgeOverAnotherAdapter",
       [](FakeNetwork& n) {
         // The right name is not enough: the bridge holds Ethernet 2 while Ethernet is asked for,
         // so this ends in the same refusal as a foreign bridge.
         n.Add(wired("Ethernet 2", "0a0000000002"));
         n.AddBridge(kBridgeName, {"Ethernet 2"});
       },
       "Ethernet",
       R"(this machine already has a bridge ("Pelmor bridge") that is not ours; Windows allows one)"},
      {"NoTap", [](FakeNetwork& n) { n.Remove("Ethernet 3"); }, "Ethernet",
       "no TAP adapter: the tap-windows6 driver installs ours, at install; run the installer "
       "again"},
      {"TwoFreeTaps",
       [](FakeNetwork& n) {
         // A second free TAP makes the choice ambiguous. The quotes inside its name check that the
         // message escapes names rather than pasting them in.
         n.Add(freeTap("OpenVPN \"TAP\"", "TAP-Windows Adapter V9 #2"), false);
       },
       "Ethernet",
       R"(2 TAP adapters ("Ethernet 3" (TAP-Windows Adapter V9), "OpenVPN \"TAP\"" )"
       R"((TAP-Windows Adapter V9 #2)), and pelmor will not pick one: one may be another )"
       "program's VPN. Remove the ones nothing uses (Device Manager > Network adapters), or "
       "uninstall TAP-Windows from Installed apps if no VPN needs it, then install again"},
      {"SessionZeroWithoutNetshCreate",
       [](FakeNetwork& n) {
         // Both conditions are needed for this refusal: lacking "create" alone leads to the shell
         // verb, as the test above shows.
         n.lacks = {"create"};
         n.session_zero = true;
       },
       "Ethernet",
       "this Windows has no `netsh bridge create`, and builds a bridge only for a signed-in "
       "user: run the installer from your desktop, as an administrator"},
  };
  for (const Case& c : cases) {
    // A new PC for each case keeps one setup's extra adapters and bridges out of the next.
    Pc pc;
    c.setup(pc.net);
    OffloadResult r = pc.bridges.BuildBridge(pc.ctx, c.member);
    EXPECT_EQ(base::MessageOf(r.status), c.error) << c.name;
    EXPECT_TRUE(r.record.Empty()) << c.name;
    EXPECT_THAT(pc.net.Changes(), IsEmpty()) << c.name;
  }
}

TEST(BuildBridge, ATapInABridgeIsNoCandidate) {
  Pc pc;
  pc.net.Add(freeTap("Other TAP"), false);
  pc.net.Add(wired("Ethernet 2", "0a0000000002"));
  pc.net.AddBridge("VPN bridge", {"Other TAP"});
  // VPN bridge is a bridge: refused for that; the TAP choice is told apart without it.
  EXPECT_EQ(tapCandidates(pc.net.Adapters(), pc.net.Stack()).size(), 1u);
  EXPECT_EQ(tapAdapter(pc.net.Adapters(), pc.net.Stack())->name, "Ethernet 3");
}

TEST(BuildBridge, AbsentSettingsAreNotSetAndZerosAreKept) {
  Pc pc;
  // With no settings the three reads all come back empty, so the record is empty too, without even
  // the adapter's GUID.
  pc.net.SetSettings("Ethernet", {});
  OffloadResult r = pc.bridges.BuildBridge(pc.ctx, "Ethernet");
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.record.Empty());

  Pc zeros;
  // Only the IPv6 setting is on. The two zeros must stay in the record but cause no SettingOff,
  // since those offloads are off already.
  zeros.net.SetSettings("Ethernet", {{kChk, "0"}, {kRsc4Keyword, "0"}, {kRsc6Keyword, "1"}});
  r = zeros.bridges.BuildBridge(zeros.ctx, "Ethernet");
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.record, (Offload{"{Ethernet}", kChk, "0", "0", "1"}));
  for (const std::string& c : zeros.net.Changes()) {
    EXPECT_FALSE(c.starts_with("SettingOff Ethernet *IPChecksum")) << c;
    EXPECT_FALSE(c.starts_with("SettingOff Ethernet *RscIPv4")) << c;
  }
}

TEST(BuildBridge, FailuresKeepTheRecordOfWhatWasTurnedOff) {
  Pc pc;
  // The pin comes after the offloads are off and the bridge exists, so the error must carry the
  // full record or the old values would be lost.
  pc.net.FailOn("PinMAC", base::Error("The parameter is incorrect."));
  OffloadResult r = pc.bridges.BuildBridge(pc.ctx, "Ethernet");
  EXPECT_EQ(base::MessageOf(r.status), "pinning the bridge's MAC: The parameter is incorrect.");
  EXPECT_EQ(r.record, kEthernetRecord);

  Pc read;
  // The second of three reads fails, before any setting is turned off, so there is nothing to
  // restore and the record is empty.
  read.net.FailOn("ReadSetting Ethernet *RscIPv4", base::Error("Access is denied."));
  r = read.bridges.BuildBridge(read.ctx, "Ethernet");
  EXPECT_EQ(base::MessageOf(r.status), "reading *RscIPv4 on Ethernet: Access is denied.");
  EXPECT_TRUE(r.record.Empty());

  Pc off;
  // The checksum setting is off by the time this one fails. The record still lists both values,
  // including the one that was not changed.
  off.net.FailOn("SettingOff Ethernet *RscIPv4", base::Error("Access is denied."));
  r = off.bridges.BuildBridge(off.ctx, "Ethernet");
  EXPECT_EQ(base::MessageOf(r.status), "turning *RscIPv4 off on Ethernet: Access is denied.");
  EXPECT_EQ(r.record, kEthernetRecord);

  Pc tap;
  tap.net.FailOn("Rename Ethernet 3", base::Error("busy"));
  r = tap.bridges.BuildBridge(tap.ctx, "Ethernet");
  EXPECT_EQ(base::MessageOf(r.status), "naming the TAP adapter: busy");
  EXPECT_EQ(r.record, kEthernetRecord);

  Pc verb;
  // On the verb path the bridge is created before the settings are touched, so a failing verb
  // returns an empty record, unlike the failed rename just above on the netsh path.
  verb.net.lacks = {"create"};
  verb.net.FailOn("InvokeVerb", base::Error("Windows offers no \"createbridge\" for x"));
  r = verb.bridges.BuildBridge(verb.ctx, "Ethernet");
  EXPECT_EQ(base::MessageOf(r.status),
            "Bridge Connections: Windows offers no \"createbridge\" for x");
  EXPECT_TRUE(r.record.Empty());
}

TEST(Waits, PollOnceASecondUntilTheirDeadline) {
  FakeNetwork net;
  net.Add(wired("Ethernet", "001122334455"));
  testing::FakeClock clock;
  Inventory inventory(net);
  Bridges bridges(inventory, net, clock);
  base::Result<std::string> waited = bridges.waitBridge(base::Context::Background(), "Ethernet");
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(),
            "the bridge was created, but no bridge holds the member a minute later");
  // Checks fall at 0, 1, 2 and so on up to 60 s, and the one at 60 s meets the deadline: 61 checks
  // with 60 sleeps between them.
  EXPECT_EQ(clock.Sleeps().size(), 60u);
  base::Status master = bridges.waitMaster(base::Context::Background(), "Ethernet", kBridgeName);
  EXPECT_EQ(base::MessageOf(master), "not within 30 s");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the wait starts, so the context's own error is expected instead of the
  // timeout message.
  cancel();
  base::Status cancelled = bridges.waitMaster(ctx, "Ethernet", kBridgeName);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::kErrCanceled));
}

TEST(DestroyBridge, NothingToDoRunsNothing) {
  FakeNetwork net;
  net.Add(wired("Ethernet", "001122334455"));
  testing::FakeClock clock;
  Inventory inventory(net);
  Bridges bridges(inventory, net, clock);
  // No bridge, no values in the record and no TAP adapter: each of the three steps finds nothing
  // to act on, and the result is success.
  EXPECT_TRUE(bridges.DestroyBridge(base::Context::Background(), {}));
  EXPECT_THAT(net.Changes(), IsEmpty());
}

TEST(DestroyBridge, ByNetshPutsSettingsBackAndRemovesTheTap) {
  Pc pc;
  Offload record = pc.built();
  // The log still holds the build's commands, so this count marks where those of the teardown
  // begin.
  size_t before = pc.net.Changes().size();
  ASSERT_TRUE(pc.bridges.DestroyBridge(pc.ctx, record));
  std::vector<std::string> changes = pc.net.Changes();
  changes.erase(changes.begin(), changes.begin() + static_cast<long>(before));
  // One takedown, two settings and one device removal. The record's empty IPv6 value produces no
  // SetSetting, as that setting was absent at build time.
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_TRUE(changes[0].starts_with("DestroyBridge {bridge-")) << changes[0];
  EXPECT_EQ(changes[1], "SetSetting Ethernet *IPChecksumOffloadIPv4 3");
  EXPECT_EQ(changes[2], "SetSetting Ethernet *RscIPv4 1");
  EXPECT_EQ(changes[3], "RemoveDevice Pelmor guest link");
  EXPECT_FALSE(pc.inventory.Exists(kBridgeName));
  EXPECT_FALSE(pc.inventory.TapInstalled());
  EXPECT_EQ(pc.net.Settings("Ethernet")[kChk], "3");
}

TEST(DestroyBridge, TheTapGoesEvenWhenTheRecordedAdapterIsGone) {
  Pc pc;
  Offload record = pc.built();
  pc.net.Remove("Ethernet");  // a USB adapter unplugged since the install
  base::Status s = pc.bridges.DestroyBridge(pc.ctx, record);
  // The recorded adapter is looked up by GUID after the takedown. Its absence is reported with the
  // whole record in the text, so the old values can still be read from the message.
  EXPECT_EQ(base::MessageOf(s),
            "no adapter {Ethernet} to give its settings back to ({GUID:{Ethernet} "
            "Keyword:*IPChecksumOffloadIPv4 Value:3 RSC4:1 RSC6:})");
  EXPECT_EQ(pc.net.Changes().back(), "RemoveDevice Pelmor guest link");
  EXPECT_FALSE(pc.inventory.Exists(kTapName));
  // A rerun now finds nothing left to do but the missing adapter.
  EXPECT_FALSE(pc.bridges.DestroyBridge(pc.ctx, record));
}

TEST(DestroyBridge, BothFailuresAreReported) {
  Pc pc;
  Offload record = pc.built();
  pc.net.Remove("Ethernet");
  pc.net.FailOn("RemoveDevice", base::Error("pnputil /remove-device ROOT\\NET\\0001: failed"));
  base::Status s = pc.bridges.DestroyBridge(pc.ctx, record);
  ASSERT_FALSE(s);
  // The settings error comes first and the device error last, joined by a newline; the first
  // failure does not stop the second step from being tried.
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("no adapter {Ethernet} to give"));
  EXPECT_THAT(s.error().message(),
              ::testing::EndsWith("\npnputil /remove-device ROOT\\NET\\0001: failed"));
}

TEST(DestroyBridge, ByTheFolderRemovesEachMemberUntilTheBridgeIsGone) {
  Pc pc;
  Offload record = pc.built();
  // Set after the build, so a bridge made by netsh is taken down through the shell verbs. Removal
  // asks both "destroy" and "remove": with only the first missing, members would leave through
  // RemoveFromBridge.
  pc.net.lacks = {"destroy", "remove"};
  size_t before = pc.net.Changes().size();
  ASSERT_TRUE(pc.bridges.DestroyBridge(pc.ctx, record)) << "";
  std::vector<std::string> changes = pc.net.Changes();
  // The wired adapter leaves before the TAP. The bridge then disappears after its last member has
  // gone, which is what the final wait looks for.
  EXPECT_EQ(changes[before], "InvokeVerb removefrombridge Ethernet");
  EXPECT_EQ(changes[before + 1], "InvokeVerb removefrombridge Pelmor guest link");
  EXPECT_FALSE(pc.inventory.Exists(kBridgeName));
}

struct SwapPc : Pc {
  Offload record;
  // Pc's constructor has already run, so the bridge is built over Ethernet while Ethernet 2 stands
  // by outside it. Ethernet 2 has the checksum setting alone, which makes its record differ from
  // Ethernet's.
  SwapPc() {
    net.Add(wired("Ethernet 2", "0a0000000002"), true, 2'500'000'000);
    net.SetSettings("Ethernet 2", {{kChk, "3"}});
    record = built();
  }
  std::vector<std::string> changesAfter(size_t before) {
    std::vector<std::string> c = net.Changes();
    return {c.begin() + static_cast<long>(before), c.end()};
  }
};

TEST(SwapMember, ByNetsh) {
  SwapPc pc;
  size_t before = pc.net.Changes().size();
  std::string bridge_guid = pc.net.Find(kBridgeName)->guid;
  OffloadResult r = pc.bridges.SwapMember(pc.ctx, kBridgeName, "Ethernet 2", pc.record);
  ASSERT_TRUE(r.status) << base::MessageOf(r.status);
  EXPECT_EQ(r.record, (Offload{"{Ethernet 2}", kChk, "3", "", ""}));
  // The incoming adapter is prepared while Ethernet is still in the bridge. Ethernet's values go
  // back only once it has left, and the new MAC is pinned before Ethernet 2 is added.
  EXPECT_THAT(
      pc.changesAfter(before),
      ElementsAre("ReadSetting Ethernet 2 *IPChecksumOffloadIPv4",
                  "ReadSetting Ethernet 2 *RscIPv4", "ReadSetting Ethernet 2 *RscIPv6",
                  "SettingOff Ethernet 2 *IPChecksumOffloadIPv4",
                  "RemoveFromBridge Ethernet " + bridge_guid,
                  "SetSetting Ethernet *IPChecksumOffloadIPv4 3", "SetSetting Ethernet *RscIPv4 1",
                  "PinMAC Pelmor bridge 0a0000000002", "AddToBridge Ethernet 2 " + bridge_guid));
  EXPECT_EQ(pc.inventory.Member(kBridgeName).name, "Ethernet 2");
  EXPECT_EQ(pc.inventory.master("Ethernet"), "");
}

TEST(SwapMember, ByTheFolderTurnsOffloadsOffAfterJoining) {
  SwapPc pc;
  pc.net.lacks = {"add", "remove"};
  size_t before = pc.net.Changes().size();
  OffloadResult r = pc.bridges.SwapMember(pc.ctx, kBridgeName, "Ethernet 2", pc.record);
  ASSERT_TRUE(r.status) << base::MessageOf(r.status);
  std::vector<std::string> c = pc.changesAfter(before);
  ASSERT_GE(c.size(), 7u);
  EXPECT_EQ(c[0], "InvokeVerb removefrombridge Ethernet");
  EXPECT_EQ(c[1], "SetSetting Ethernet *IPChecksumOffloadIPv4 3");
  // Index 2 is the put-back of Ethernet's IPv4 RSC value, which is why the pin is at 3. The
  // incoming adapter's settings are first read at 5, after it has joined.
  EXPECT_EQ(c[3], "PinMAC Pelmor bridge 0a0000000002");
  EXPECT_EQ(c[4], "InvokeVerb addtobridge Ethernet 2");
  EXPECT_EQ(c[5], "ReadSetting Ethernet 2 *IPChecksumOffloadIPv4");
  EXPECT_EQ(pc.inventory.Member(kBridgeName).name, "Ethernet 2");
}

TEST(SwapMember, RefusalsChangeNothing) {
  SwapPc pc;
  pc.net.Add(freeTap("OpenVPN TAP"), true);
  pc.net.Add(wired("Hyper-V switch", "0a0000000009"), false);
  Adapter filter = wired("Ethernet-WFP", "0a0000000008");
  filter.filter = true;
  pc.net.Add(filter);
  size_t before = pc.net.Changes().size();
  // Different conditions do the refusing: Ethernet and our TAP already have a master, OpenVPN TAP
  // carries the tap flag, Hyper-V switch fails the hardware check, Ethernet-WFP is a filter, the
  // bridge is a bridge and Ethernet 9 does not exist.
  for (std::string to : {"Ethernet", kTapName, "OpenVPN TAP", "Hyper-V switch", "Ethernet-WFP",
                         kBridgeName, "Ethernet 9"}) {
    OffloadResult r = pc.bridges.SwapMember(pc.ctx, kBridgeName, to, pc.record);
    EXPECT_EQ(base::MessageOf(r.status),
              base::Quote(to) + " is not a standalone physical adapter to swap into Pelmor bridge");
    EXPECT_TRUE(r.record.Empty());
  }
  // Ethernet 2 would be acceptable here, so the error can only come from the bridge's name.
  OffloadResult r = pc.bridges.SwapMember(pc.ctx, "Network Bridge", "Ethernet 2", pc.record);
  EXPECT_EQ(base::MessageOf(r.status), R"(no bridge named "Network Bridge")");
  EXPECT_EQ(pc.net.Changes().size(), before);
}

TEST(SwapMember, NoMemberNoRemovalAndAnotherAdaptersRecordIsNotPutBack) {
  SwapPc pc;
  OffloadResult first = pc.bridges.SwapMember(pc.ctx, kBridgeName, "Ethernet 2", pc.record);
  ASSERT_TRUE(first.status);
  // Ethernet 2 is the member now; the record handed in is still Ethernet's.
  size_t before = pc.net.Changes().size();
  OffloadResult back = pc.bridges.SwapMember(pc.ctx, kBridgeName, "Ethernet", pc.record);
  ASSERT_TRUE(back.status) << base::MessageOf(back.status);
  // Ethernet 2 is leaving while the record's GUID is {Ethernet}, so its values must not be written
  // to Ethernet 2.
  for (const std::string& c : pc.changesAfter(before)) {
    EXPECT_FALSE(c.starts_with("SetSetting Ethernet 2")) << c;
  }

  Pc bare;
  bare.net.Add(freeTap(kTapName), false);
  bare.net.Remove("Ethernet 3");
  // This bridge holds only the TAP adapter, so there is no outgoing member: the swap must skip the
  // removal and the put-back and simply add Ethernet.
  bare.net.AddBridge(kBridgeName, {kTapName});
  size_t start = bare.net.Changes().size();
  OffloadResult r = bare.bridges.SwapMember(bare.ctx, kBridgeName, "Ethernet", {});
  ASSERT_TRUE(r.status) << base::MessageOf(r.status);
  for (const std::string& c : bare.net.Changes()) {
    EXPECT_FALSE(c.starts_with("RemoveFromBridge")) << c;
    EXPECT_FALSE(c.starts_with("SetSetting")) << c;
  }
  // Shows that the swap did run commands, so the two absences checked in the loop mean something.
  EXPECT_GT(bare.net.Changes().size(), start);
}

TEST(SwapMember, AFailedPinStillReturnsTheIncomingRecord) {
  SwapPc pc;
  pc.net.FailOn("PinMAC", base::Error("busy"));
  OffloadResult r = pc.bridges.SwapMember(pc.ctx, kBridgeName, "Ethernet 2", pc.record);
  EXPECT_EQ(base::MessageOf(r.status), "re-pinning the bridge's MAC to Ethernet 2's: busy");
  // By the time the pin fails, Ethernet 2's checksum offload is off, so the caller needs this
  // record, not the one passed in, to restore it.
  EXPECT_EQ(r.record.guid, "{Ethernet 2}");
}

TEST(ShellVerb, ACancelledCallReturnsAtOnceAndAVerbPastItsBoundRunsOn) {
  FakeNetwork net;
  std::latch release(1);
  // Atomic because the verbs run on past their callers and may finish at the same time as each
  // other.
  std::atomic<int> finished = 0;
  net.verb_hook = [&](const std::string&) {
    release.wait();
    ++finished;
  };
  {
    ShellVerbs verbs(net, std::chrono::milliseconds(50));
    base::Status late =
        verbs.Run(base::Context::Background(), "createbridge", {kTapName, "Ethernet"});
    EXPECT_EQ(
        base::MessageOf(late),
        R"(Windows did not finish "createbridge" on Pelmor guest link + Ethernet within 50ms)");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    // The context is already cancelled, yet the verb is still started: the final count of 2
    // includes it.
    base::Status cancelled = verbs.Run(ctx, "addtobridge", {"Ethernet"});
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().Is(base::kErrCanceled));
    EXPECT_EQ(finished.load(), 0);
    // Must come before the scope ends: the destructor waits for running verbs, and these are
    // blocked on the latch.
    release.count_down();
  }  // the verbs still running finish before their owner goes
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(base::FormatDuration(kVerbBound), "2m0s");
}

TEST(LinkChanges, ABurstLeavesOneSignal) {
  FakeNetwork net;
  testing::FakeClock clock;
  Inventory inventory(net);
  Bridges bridges(inventory, net, clock);
  auto queue = bridges.LinkChanges();
  ASSERT_TRUE(queue);
  // Two notifications arrive before anything is taken from the queue, and they leave a single
  // entry.
  net.NotifyLinkChange();
  net.NotifyLinkChange();
  EXPECT_EQ((*queue)->Size(), 1u);
  // From here the platform refuses to open a queue, and LinkChanges passes that failure on to the
  // caller.
  net.link_changes_error = base::Error("NotifyIpInterfaceChange: Access is denied.");
  EXPECT_FALSE(bridges.LinkChanges());
}

TEST(Offload, JsonKeysAndTextForm) {
  EXPECT_EQ(*base::EncodeJson(kEthernetRecord),
            R"({"guid":"{Ethernet}","keyword":"*IPChecksumOffloadIPv4","value":"3","rsc4":"1"})");
  EXPECT_EQ(Offload{}.String(), "{GUID: Keyword: Value: RSC4: RSC6:}");
  EXPECT_EQ(*base::EncodeJson(Offload{}), R"({"guid":"","keyword":"","value":""})");
  EXPECT_TRUE(Offload{}.Empty());
  // A GUID alone makes a record non-empty but gives it no values; DestroyBridge tests HasValues,
  // so such a record causes no put-back.
  EXPECT_FALSE((Offload{.guid = "g"}).Empty());
  EXPECT_FALSE((Offload{.guid = "g"}).HasValues());
}

}  // namespace
}  // namespace pelmor::nic
