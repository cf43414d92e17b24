/*
 * Checks how a world is built from a routes table and how its address is read from env files. The
 * first test feeds one table of good and bad entries through mdnsWorldFor and describe, then
 * varies the flock, the address and the order of the apps. The other two write small files into a
 * temporary directory and read them back through envValue and mdnsVIP.
 */
#include "reverse-proxy/mdns_world.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace pelmor::reverseproxy {
namespace {

using ::testing::ElementsAre;

// Sets only the fields mdnsWorldFor reads: hosts and announce, plus a name to tell the rows apart.
routes::App app(std::string name, std::vector<std::string> hosts,
                std::vector<routes::Announcement> announce = {}) {
  routes::App a;
  a.name = std::move(name);
  a.hosts = std::move(hosts);
  a.announce = std::move(announce);
  return a;
}

TEST(MdnsWorldTest, NamesAndServicesFromTheTable) {
  const std::vector<routes::App> apps = {
      app("mqtt", {"pelmor-home-mqtt.local", "pelmor-mqtt.local", "mqtt.example"},
          {{"Home broker", "_mqtt._tcp", 1883},
           {"", "_mqtt._tcp", 1883},      // no name
           {"Zero", "_mqtt._tcp", 0},     // no port
           {"Big", "_mqtt._tcp", 65536},  // past the port range
           {"Alpha", "_mqtt._tcp", 8883}}),
      app("media", {"Media.LOCAL", "pelmor-home.local", ""}),  // case-sensitive suffix; a dup
      app("ghost", {}, {{"Ghost", "_http._tcp", 80}}),         // no host names: no services
      app("web", {"pelmor-web.local"}, {{"Web", "_http._tcp", 80}}),
  };
  const MdnsWorld w = mdnsWorldFor("192.168.1.50", "home", apps);
  EXPECT_EQ(w.addr, "192.168.1.50");
  // In byte order "-" (0x2D) comes before "." (0x2E), so "pelmor-home-mqtt.local" precedes
  // "pelmor-home.local", and "pelmor.local" comes last.
  EXPECT_THAT(w.names, ElementsAre("pelmor-home-mqtt.local", "pelmor-home.local",
                                   "pelmor-mqtt.local", "pelmor-web.local", "pelmor.local"));
  // Of the seven announcements three survive: three of the broker's fail on name or port, and
  // Ghost has no host to point at.
  ASSERT_EQ(w.svcs.size(), 3u);
  EXPECT_EQ(w.svcs[0], (MdnsService{"Web", "_http._tcp", "pelmor-web.local", 80}));
  // Both broker services point at the app's first host name, and Alpha moves ahead of Home broker
  // although the table lists it later.
  EXPECT_EQ(w.svcs[1], (MdnsService{"Alpha", "_mqtt._tcp", "pelmor-home-mqtt.local", 8883}));
  EXPECT_EQ(w.svcs[2], (MdnsService{"Home broker", "_mqtt._tcp", "pelmor-home-mqtt.local", 1883}));
  EXPECT_EQ(describe(w), "5 name(s) and 3 service record(s) at 192.168.1.50");

  // No flock name: only the apps' .local names. No address: nothing at all.
  EXPECT_THAT(mdnsWorldFor("192.168.1.50", "", apps).names,
              ElementsAre("pelmor-home-mqtt.local", "pelmor-home.local", "pelmor-mqtt.local",
                          "pelmor-web.local"));
  const MdnsWorld none = mdnsWorldFor("", "home", apps);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none.names.empty());
  EXPECT_EQ(describe(none), "nothing");
  // An address alone is still an empty world when there are no names and no services.
  EXPECT_EQ(describe(mdnsWorldFor("10.0.0.1", "", {})), "nothing");

  // The order of the apps does not matter.
  std::vector<routes::App> reversed(apps.rbegin(), apps.rend());
  EXPECT_EQ(mdnsWorldFor("192.168.1.50", "home", reversed), w);
}

TEST(MdnsWorldTest, EnvValues) {
  testing::TempDir dir;
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"VIP_ADDR=192.168.1.50/24\n", "192.168.1.50/24"},
      {"  VIP_ADDR  =  '192.168.1.50/24'  \n", "192.168.1.50/24"},
      {"VIP_ADDR=\"192.168.1.50/24\"", "192.168.1.50/24"},
      {"VIP_ADDR=\"'x'\"", "x"},
      {"VIP_ADDR=1\nVIP_ADDR=2\n", "2"},      // the last wins
      {"VIP_ADDR=1\nVIP_ADDR=\n", ""},        // even an empty one
      {"# VIP_ADDR=1\nVIP_ADDRESS=3\n", ""},  // no comments, exact keys
      {"VIP_ADDR=a=b $HOME\n", "a=b $HOME"},  // no expansion, first '=' splits
      {"\r\nVIP_ADDR=4\r\n", "4"},
  };
  for (const Case& c : cases) {
    dir.WriteFile("env", c.text);
    EXPECT_EQ(envValue(dir.Path("env"), "VIP_ADDR"), c.want) << c.text;
  }
  // A missing file reads the same as a missing key, which lets mdnsVIP fall through to its second
  // file.
  EXPECT_EQ(envValue(dir.Path("missing"), "VIP_ADDR"), "");
}

TEST(MdnsWorldTest, ServiceAddressPrefersTheLiveFile) {
  testing::TempDir dir;
  const std::string live = dir.Path("vip.live"), configured = dir.Path("vip.env");
  EXPECT_EQ(mdnsVIP(live, configured), "");
  dir.WriteFile("vip.env", "VIP_ADDR=\"192.168.1.60/24\"\n");
  EXPECT_EQ(mdnsVIP(live, configured), "192.168.1.60");
  dir.WriteFile("vip.live", "VIP_ADDR=192.168.1.50/24\n");
  EXPECT_EQ(mdnsVIP(live, configured), "192.168.1.50");
  // A live file that exists but holds an empty value counts as no value, so the configured address
  // returns.
  dir.WriteFile("vip.live", "VIP_ADDR=\n");
  EXPECT_EQ(mdnsVIP(live, configured), "192.168.1.60");
  dir.WriteFile("vip.live", "VIP_ADDR=' 10.1.2.3 /8'\n");
  EXPECT_EQ(mdnsVIP(live, configured), "10.1.2.3");
}

}  // namespace
}  // namespace pelmor::reverseproxy
