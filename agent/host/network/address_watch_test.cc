/*
 * Checks the address watch against a real file and a recording notifier, and the fast-card advice
 * first as pure functions and then through checkFastNIC. The watch test is one long sequence in
 * which each tick depends on the address left by the one before, so its steps cannot be reordered.
 * The advice tests are tables whose rows stand alone, the last giving every row its own folder,
 * network and notifier.
 */
#include "agent/host/network/address_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "agent/host/network/bridge_record.h"
#include "agent/host/network/vip_lease_config.h"
#include "agent/nic/adapter.h"
#include "agent/nic/inventory.h"
#include "testing/file_mode.h"
#include "testing/log_capture.h"
#include "testing/nic/fake_network.h"
#include "testing/probe_notifier.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const base::Context kBg = base::Context::Background();

TEST(AddressWatch, RemembersAndAlertsOnAMove) {
  testing::TempDir dir;
  testing::LogCapture log;
  testing::ProbeNotifier n;
  // Both tools' services, by the names this system gives them.
  std::set<std::string> running = {serviceOf({"Tailscale", "tailscaled", "Tailscale"}),
                                   serviceOf({"NetBird", "netbird", "netbird"})};
  // The callback holds the set by reference, so later changes to running take effect on the next
  // tick without a new watch.
  auto watch = std::make_unique<addressWatch>(
      dir.Path("state/address-seen"), [&](const std::string& u) { return running.contains(u); });
  watch->tick(kBg, {"192.168.1.50/24", std::nullopt}, &n, log.log());
  // The file holds the bare address and a newline, without the /24. The write also has to create
  // the state folder, which does not exist yet.
  EXPECT_EQ(dir.ReadFile("state/address-seen"), "192.168.1.50\n");
#ifndef _WIN32  // a Windows file has its folder's access, not mode bits
  EXPECT_EQ(testing::ModeOf(dir.Path("state/address-seen")) & 0777, 0644u);
#endif
  EXPECT_TRUE(n.Got().empty()) << "a first sighting raises nothing";

  // An empty reading and a failed one come between two equal addresses. Had either cleared the
  // remembered address or been stored as one, a later tick would behave differently.
  watch->tick(kBg, {"", std::nullopt}, &n, log.log());
  watch->tick(kBg, {"", base::Error("channel down")}, &n, log.log());
  watch->tick(kBg, {"192.168.1.50/24", std::nullopt}, &n, log.log());
  EXPECT_TRUE(n.Got().empty());

  watch->tick(kBg, {"192.168.1.77/24", std::nullopt}, &n, log.log());
  // Both services run here, so the body also shows that Tailscale is chosen before NetBird.
  ASSERT_EQ(n.Got().size(), 1u);
  EXPECT_EQ(n.Got()[0].key, "address-moved");
  EXPECT_EQ(n.Got()[0].body,
            "Pelmor's address is now 192.168.1.77; it was 192.168.1.50. Anything set to the old "
            "address, such as a bookmark, needs the new one. To reach Pelmor from away, set up its "
            "route in Tailscale again with the new address: " +
                std::string(kRemoteAccessDocs));
  EXPECT_THAT(log.Lines(),
              ::testing::Contains(HasSubstr("address: Pelmor's address moved from 192.168.1.50 to "
                                            "192.168.1.77")));

  // A new start compares with the file.
  running = {"netbird"};
  watch = std::make_unique<addressWatch>(dir.Path("state/address-seen"),
                                         [&](const std::string& u) { return running.contains(u); });
  // The same address without a prefix length is no move, so the count stays at one.
  watch->tick(kBg, {"192.168.1.77", std::nullopt}, &n, log.log());
  EXPECT_EQ(n.Got().size(), 1u);
  watch->tick(kBg, {"192.168.1.78/24", std::nullopt}, &n, log.log());
  ASSERT_EQ(n.Got().size(), 2u);
  EXPECT_THAT(n.Got()[1].body, HasSubstr("route in NetBird again"));
  // With no tool running the address change is still reported, only without the sentence about the
  // route.
  running.clear();
  watch->tick(kBg, {"192.168.1.79/24", std::nullopt}, &n, log.log());
  EXPECT_THAT(n.Got()[2].body, ::testing::EndsWith("needs the new one."));
}

// The raise flag and the kind are checked separately because an unknown speed gives an empty alert
// that must not be sent, while a slow card or no card gives a resolved one that must be.
TEST(FastNIC, OpenAboveOneGigabitOnlyWhenTheChecksumWasTurnedOff) {
  struct Case {
    const char* member;
    uint64_t speed;
    bool checksum_off;
    bool raise;
    const char* kind;
  } cases[] = {{"", 0, true, true, "resolved"},
               {"eth0", 0, true, false, ""},
               {"eth0", 1'000'000'000, true, true, "resolved"},
               {"eth0", 10'000'000'000, true, true, "open"},
               // A card whose offload the bridge build left alone has nothing to try.
               {"eth0", 10'000'000'000, false, true, "resolved"}};
  for (const Case& c : cases) {
    auto [alert, raise] = fastNICAlert(c.member, c.speed, c.checksum_off, "Try this.");
    EXPECT_EQ(raise, c.raise) << c.member << " " << c.speed << " " << c.checksum_off;
    EXPECT_EQ(alert.kind, c.kind) << c.member << " " << c.speed << " " << c.checksum_off;
  }
  // The speed is divided by 1e9 and shown with one decimal, so 2'500'000'000 reads as 2.5 Gbit/s.
  auto [open, raise] = fastNICAlert("Kate's NIC", 2'500'000'000, true, "Try this.");
  EXPECT_EQ(open.body,
            "Kate's NIC runs at 2.5 Gbit/s, and setting up Pelmor turned its IPv4 checksum offload "
            "off, which can hold transfers below that speed. Try this.");
  EXPECT_EQ(open.severity, "info");
}

// Both texts are built on every platform, so a change to either is noticed wherever the tests run.
TEST(FastNIC, EachPlatformsAdviceUsesItsOwnTools) {
  EXPECT_EQ(windowsChecksumAdvice("Kate's NIC"),
            "To try it back on: in PowerShell as administrator, Set-NetAdapterAdvancedProperty "
            "-Name 'Kate''s NIC' -RegistryKeyword '*IPChecksumOffloadIPv4' -RegistryValue 3 -- "
            "then check Get-NetIPAddress -InterfaceAlias 'Pelmor bridge'. If its address shows "
            "PrefixOrigin WellKnown, the network did not take it: set the value back to 0.");
  const std::string linux = linuxChecksumAdvice("eth0", "pelmorbridge");
  EXPECT_EQ(linux,
            "To try it back on: as root, ethtool -K eth0 rx on tx on -- then check ip -4 address "
            "show dev pelmorbridge. If it shows no address, the network did not take it: turn it "
            "back off with ethtool -K eth0 rx off tx off.");
  EXPECT_THAT(linux, Not(HasSubstr("PowerShell")));
}

// The recorded value is the setting from before the build, so "0" or an empty value means that
// there was nothing to turn off. In ",3" the first entry is empty, and the later 3 does not count.
TEST(FastNIC, TheChecksumCountsAsTurnedOffOnlyWhenItWasOn) {
  struct Case {
    const char* keyword;
    const char* value;
    bool off;
  } cases[] = {{nic::kChecksumKeyword, "3", true},   {nic::kChecksumKeyword, "2,3", true},
               {nic::kChecksumKeyword, "0", false},  {nic::kChecksumKeyword, "", false},
               {nic::kChecksumKeyword, ",3", false}, {"", "", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(checksumTurnedOff({.guid = "g", .keyword = c.keyword, .value = c.value}), c.off)
        << c.keyword << " " << c.value;
  }
}

// A 10 Gbit/s card in the bridge: the advisory opens only when the bridge record says the build
// turned its checksum offload off, and then with this platform's advice.
BridgeRecord checksumRecord(std::string value) {
  // The guid matches the fake adapter's in the test below; the time of building and the restart
  // flag keep their defaults.
  BridgeRecord r;
  r.guid = "eth0";
  r.keyword = nic::kChecksumKeyword;
  r.value = std::move(value);
  return r;
}

// Goes through the whole path: the bridge's member is found in the inventory, the record is read
// from disk, and the two together decide the alert.
TEST(FastNIC, TheStartOpensTheAdvisoryOnlyWhereTheBuildTurnedTheOffloadOff) {
  struct Case {
    const char* what;
    std::optional<BridgeRecord> record;
    const char* kind;
  } cases[] = {
      {"no record", std::nullopt, "resolved"},
      {"nothing was on", checksumRecord("0"), "resolved"},
      {"turned off", checksumRecord("3"), "open"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    testing::FakeNetwork net;
    // The last argument is the link speed, 10 Gbit/s, well above the limit, so the record alone
    // decides between the rows.
    net.Add({.name = "eth0", .if_type = nic::kIfTypeEthernet, .up = true, .guid = "eth0"}, true,
            10'000'000'000);
    net.AddBridge(nic::kBridgeName, {"eth0"});
    nic::Inventory inventory(net);
    Config cfg;
    cfg.data_folder = DataFolder::Linux(dir.Path("data"));
    cfg.assignment_cache = dir.Path("data/state/assignment.json");
    cfg.net->Set(nic::Spec{.parent = nic::kBridgeName, .bridge = true});
    // The row without a record leaves the file absent, which must count as nothing turned off and
    // not as a failure.
    if (c.record) {
      ASSERT_TRUE(WriteBridgeRecord(dir.Path("data/state/bridge.json"), *c.record)) << c.what;
    }
    testing::ProbeNotifier n;
    testing::LogCapture log;
    checkFastNIC(cfg, kBg, inventory, &n, log.log());
    // Exactly one alert goes out in each row, a resolved one included, so an advisory left open by
    // an earlier start gets closed.
    ASSERT_EQ(n.Got().size(), 1u) << c.what;
    EXPECT_EQ(n.Got()[0].key, "fast-nic") << c.what;
    EXPECT_EQ(n.Got()[0].kind, c.kind) << c.what;
    // Only an open alert has a body with advice, and the advice must be for the platform the test
    // was built for.
    if (std::string_view(c.kind) == "open") {
#ifdef _WIN32
      EXPECT_THAT(n.Got()[0].body, HasSubstr("PowerShell"));
#else
      EXPECT_THAT(n.Got()[0].body, HasSubstr("ethtool -K eth0 rx on tx on"));
      EXPECT_THAT(n.Got()[0].body, Not(HasSubstr("PowerShell")));
#endif
    }
  }
}

}  // namespace
}  // namespace pelmor::host
