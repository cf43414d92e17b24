#include "agent/host/network/address_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "testing/file_mode.h"
#include "testing/log_capture.h"
#include "testing/probe_notifier.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using ::testing::HasSubstr;

const base::Context kBg = base::Context::Background();

TEST(AddressWatch, RemembersAndAlertsOnAMove) {
  testing::TempDir dir;
  testing::LogCapture log;
  testing::ProbeNotifier n;
  std::set<std::string> running = {"tailscaled", "netbird"};
  auto watch = std::make_unique<addressWatch>(
      dir.Path("state/address-seen"), [&](const std::string& u) { return running.contains(u); });
  watch->tick(kBg, {"192.168.1.50/24", std::nullopt}, &n, log.log());
  EXPECT_EQ(dir.ReadFile("state/address-seen"), "192.168.1.50\n");
  EXPECT_EQ(testing::ModeOf(dir.Path("state/address-seen")) & 0777, 0644u);
  EXPECT_TRUE(n.Got().empty()) << "a first sighting raises nothing";

  watch->tick(kBg, {"", std::nullopt}, &n, log.log());
  watch->tick(kBg, {"", base::Error("channel down")}, &n, log.log());
  watch->tick(kBg, {"192.168.1.50/24", std::nullopt}, &n, log.log());
  EXPECT_TRUE(n.Got().empty());

  watch->tick(kBg, {"192.168.1.77/24", std::nullopt}, &n, log.log());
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
  watch->tick(kBg, {"192.168.1.77", std::nullopt}, &n, log.log());
  EXPECT_EQ(n.Got().size(), 1u);
  watch->tick(kBg, {"192.168.1.78/24", std::nullopt}, &n, log.log());
  ASSERT_EQ(n.Got().size(), 2u);
  EXPECT_THAT(n.Got()[1].body, HasSubstr("route in NetBird again"));
  running.clear();
  watch->tick(kBg, {"192.168.1.79/24", std::nullopt}, &n, log.log());
  EXPECT_THAT(n.Got()[2].body, ::testing::EndsWith("needs the new one."));
}

TEST(AddressWatch, ServiceRunningSeesThisProcess) {
  EXPECT_TRUE(serviceRunning(
      std::filesystem::read_symlink("/proc/self/exe").filename().string().substr(0, 15)));
  EXPECT_FALSE(serviceRunning("tailscaled-nowhere"));
}

TEST(FastNIC, OpenAboveOneGigabit) {
  struct Case {
    const char* member;
    uint64_t speed;
    bool raise;
    const char* kind;
  } cases[] = {{"", 0, true, "resolved"},
               {"eth0", 0, false, ""},
               {"eth0", 1'000'000'000, true, "resolved"},
               {"eth0", 10'000'000'000, true, "open"}};
  for (const Case& c : cases) {
    auto [alert, raise] = fastNICAlert(c.member, c.speed);
    EXPECT_EQ(raise, c.raise) << c.member << " " << c.speed;
    EXPECT_EQ(alert.kind, c.kind) << c.member << " " << c.speed;
  }
  auto [open, raise] = fastNICAlert("Kate's NIC", 2'500'000'000);
  EXPECT_THAT(open.body, ::testing::StartsWith("Kate's NIC runs at 2.5 Gbit/s, and setting up"));
  EXPECT_THAT(open.body, HasSubstr("Set-NetAdapterAdvancedProperty -Name 'Kate''s NIC' "
                                   "-RegistryKeyword '*IPChecksumOffloadIPv4' -RegistryValue 3"));
  EXPECT_EQ(open.severity, "info");
}

}  // namespace
}  // namespace pelmor::host
