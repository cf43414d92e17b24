#include "reverse-proxy/mdns_publisher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::reverseproxy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Interfaces that do not exist: the responders open their sockets but join and send nowhere.
const std::vector<std::string> kNowhere = {"pelmor-none0"};

struct FakeLAN {
  std::atomic<int> asked = 0;
  std::string answer;
  AskFunc ask() {
    return [this](const base::Context& ctx, const std::vector<std::string>& ifaces,
                  const std::string& name) {
      EXPECT_TRUE(ctx.Deadline().has_value());
      EXPECT_EQ(ifaces, kNowhere);
      EXPECT_EQ(name, "pelmor.local");
      ++asked;
      return answer;
    };
  }
};

MdnsWorld world(std::string addr, std::vector<std::string> names) {
  return {std::move(addr), std::move(names), {}};
}

TEST(MdnsResponderTest, SetFollowsTheStates) {
  testing::LogCapture logs;
  FakeLAN lan;
  lan.answer = "192.168.1.77";
  MdnsResponder r(kNowhere, lan.ask(), logs.log());
  const MdnsWorld w1 = world("192.168.1.50", {"pelmor-home.local", "pelmor.local"});

  // Silent to publishing: the LAN is asked once, before the responder opens.
  ASSERT_TRUE(r.set(w1));
  EXPECT_EQ(lan.asked, 1);
  EXPECT_EQ(r.otherHeard(), "192.168.1.77");
  EXPECT_EQ(r.world(), w1);
  // An equal world changes nothing.
  ASSERT_TRUE(r.set(w1));
  EXPECT_EQ(lan.asked, 1);

  // A failed open keeps the old world and the other appliance.
  auto bad = r.set(world("pelmor.example", {"pelmor.local"}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "mdns: \"pelmor.example\" is not an address to publish");
  EXPECT_EQ(r.world(), w1);
  EXPECT_THAT(r.published(), ElementsAre("pelmor-home.local", "pelmor.local"));

  // A new address while publishing: no question, `other` keeps its value.
  lan.answer = "192.168.1.78";
  const MdnsWorld w2 = world("192.168.1.51", {"pelmor.local"});
  ASSERT_TRUE(r.set(w2));
  EXPECT_EQ(lan.asked, 1);
  EXPECT_EQ(r.otherHeard(), "192.168.1.77");
  EXPECT_EQ(r.world(), w2);

  // An empty world clears `other`; the next publication asks again, and our own address as the
  // answer is no other appliance.
  ASSERT_TRUE(r.set(world("", {})));
  EXPECT_EQ(r.otherHeard(), "");
  EXPECT_TRUE(r.published().empty());
  lan.answer = "192.168.1.50";
  ASSERT_TRUE(r.set(w1));
  EXPECT_EQ(lan.asked, 2);
  EXPECT_EQ(r.otherHeard(), "");
}

TEST(MdnsResponderTest, ABadServiceIsLeftOutAndLoggedOnce) {
  testing::LogCapture logs;
  FakeLAN lan;
  MdnsResponder r(kNowhere, lan.ask(), logs.log());
  MdnsWorld w = world("192.168.1.50", {"pelmor-home.local"});
  const std::string longName(64, 'x');
  w.svcs = {{longName, "_mqtt._tcp", "pelmor-home.local", 1883},
            {"Broker", "_mqtt._tcp", "pelmor-home.local", 1883}};
  ASSERT_TRUE(r.set(w));
  EXPECT_EQ(r.world(), w);
  w.names.push_back("pelmor.local");  // another world with the same bad service
  ASSERT_TRUE(r.set(w));
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "mdns: announce " + longName +
                          " under _mqtt._tcp: instance name of 64 bytes, more than a label's 63");
}

TEST(MdnsReportsTest, WrittenWholeOnlyWhenChanged) {
  testing::TempDir dir;
  ReportFile published(dir.Path("mdns.published"));
  const std::vector<std::string> names = {"pelmor-home.local", "pelmor.local"};
  ASSERT_TRUE(writePublished(published, "home", names));
  EXPECT_EQ(dir.ReadFile("mdns.published"), "home\n");
  struct stat first {};
  ASSERT_EQ(::stat(dir.Path("mdns.published").c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0644u);
  // The same content: the file is left alone (a rewrite would be a new inode).
  ASSERT_TRUE(writePublished(published, "home", names));
  struct stat second {};
  ASSERT_EQ(::stat(dir.Path("mdns.published").c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);
  // The flock's .local name not published, or no flock: no file; a missing file is no error.
  ASSERT_TRUE(writePublished(published, "home", {"pelmor.local"}));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("mdns.published")));
  ASSERT_TRUE(writePublished(published, "", names));

  ReportFile other(dir.Path("mdns.other"));
  ASSERT_TRUE(writeOther(other, "192.168.1.77"));
  EXPECT_EQ(dir.ReadFile("mdns.other"), "192.168.1.77\n");
  ASSERT_TRUE(writeOther(other, ""));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("mdns.other")));

  // A removal that fails names the file.
  std::filesystem::create_directories(dir.Path("stuck/inside"));
  ReportFile stuck(dir.Path("stuck"));
  auto failed = writeOther(stuck, "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), HasSubstr("mdns: clearing " + dir.Path("stuck") + ": "));
}

TEST(MdnsIfacesTest, NoneIsAnError) {
  auto found = mdnsIfaces();
  if (found) {
    EXPECT_FALSE(found->empty());
    return;
  }
  EXPECT_EQ(found.error().message(),
            "mdns: none of [eth1 eth2 eth3] exist, so there is nowhere to answer");
}

// Waits up to five seconds for `done`.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    base::Context::Background().WaitFor(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(ServeMdnsTest, PassesFollowTheFilesAndSurviveABadAddress) {
  testing::TempDir dir;
  testing::LogCapture logs;
  FakeLAN lan;
  lan.answer = "192.168.1.77";
  MdnsFiles files{dir.Path("mdns.env"), dir.Path("vip.live"), dir.Path("vip.env"),
                  dir.Path("mdns.published"), dir.Path("mdns.other")};
  dir.WriteFile("mdns.env", "FLOCK_NAME=home\n");
  dir.WriteFile("vip.live", "VIP_ADDR=pelmor.example/24\n");
  dir.WriteFile(
      "routes.json",
      R"({"apps":[{"name":"mqtt","hosts":["pelmor-home-mqtt.local"],"address":"10.0.0.2",)"
      R"("announce":[{"name":"Broker","type":"_mqtt._tcp","port":1883}]}]})");
  RouteReloader routes(dir.Path("routes.json"), logs.log());
  MdnsResponder responder(kNowhere, lan.ask(), logs.log());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  {
    base::TaskGroup tasks;
    // The first pass fails on the address, is logged and does not stop the program.
    serveMDNS(ctx, responder, routes, tasks, logs.log(), files, std::chrono::milliseconds(20));
    EXPECT_THAT(logs.Lines(), ::testing::Contains("reverse-proxy: mdns: mdns: \"pelmor.example\" "
                                                  "is not an address to publish"));
    EXPECT_FALSE(std::filesystem::exists(dir.Path("mdns.published")));

    dir.WriteFile("vip.live", "VIP_ADDR=192.168.1.50/24\n");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir.Path("mdns.other")); }));
    EXPECT_EQ(dir.ReadFile("mdns.published"), "home\n");
    EXPECT_EQ(dir.ReadFile("mdns.other"), "192.168.1.77\n");
    // Every pass that found nothing published asked; publishing, no pass asks.
    const int asked = lan.asked;
    EXPECT_GE(asked, 2);
    const MdnsWorld w = responder.world();
    EXPECT_THAT(w.names,
                ElementsAre("pelmor-home-mqtt.local", "pelmor-home.local", "pelmor.local"));
    ASSERT_EQ(w.svcs.size(), 1u);
    EXPECT_EQ(describe(w), "3 name(s) and 1 service record(s) at 192.168.1.50");

    // No address any more: silent, both reports gone.
    dir.WriteFile("vip.live", "");
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(dir.Path("mdns.other")); }));
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(dir.Path("mdns.published")); }));
    EXPECT_EQ(describe(responder.world()), "nothing");
    cancel();
    EXPECT_EQ(lan.asked, asked);
  }
}

}  // namespace
}  // namespace pelmor::reverseproxy
