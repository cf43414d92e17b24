/*
 * Exercises the routing table against a fake executor that keeps files in memory, with lock files
 * in temporary folders so that real locks are taken away from the guest's own path. The tests go
 * from reading the flock name, through building entries, to renaming a written table, alone and
 * while another holder has the lock. The last one reads the table from the consumer's side:
 * appHealth finds an app's endpoint there and probes a small local server.
 */
#include "agent/guestagent/apps/routes_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/guestagent/apps/app_health_state.h"
#include "agent/guestagent/apps/pod_network.h"
#include "agent/guestagent/net/net_verbs.h"
#include "base/file_lock.h"
#include "testing/guestagent/fake_executor.h"
#include "testing/guestagent/one_shot_server.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::guestagent::internal {
namespace {

using ::testing::ElementsAre;

// Builds an app with one container. With `primary` false that container has port 0 and no health
// path, while the app's own port list still holds 8080. The name is copied first and moved second,
// so both fields receive it.
convergedApp App(std::string name, std::string address, bool primary = true) {
  convergedApp app;
  app.name = name;
  app.m.name = std::move(name);
  app.m.ports = {8080};
  manifest::Container web;
  web.name = "web";
  web.primary = primary;
  web.port = primary ? 8080 : 0;
  web.health_path = primary ? "/health" : "";
  app.m.containers = {web};
  app.r.address = std::move(address);
  return app;
}

// The second case has two FLOCK_NAME lines and expects the first, with its surrounding blanks and
// quotes removed.
TEST(FlockNameTest, ReadsTheLineWithoutBlanksOrQuotes) {
  const std::pair<std::string, std::string> kCases[] = {
      {"FLOCK_NAME=oak\n", "oak"},
      {"\n  FLOCK_NAME=\"oak\"  \nFLOCK_NAME=elm\n", "oak"},
      {"OTHER=1\n", ""},
  };
  for (const auto& [text, want] : kCases) {
    testing::FakeExecutor fake;
    fake.AddFile(kMdnsEnvPath, text);
    EXPECT_EQ(flockName(fake), want) << text;
  }
  // A fake without the file must give the same empty answer as a file without the line.
  testing::FakeExecutor none;
  EXPECT_EQ(flockName(none), "");
}

TEST(RoutesForTest, EntriesByAppName) {
  // One app for each branch of routesFor: a gate alone, a gate with a header, the broker, and an
  // app without special treatment whose container is not primary.
  std::vector<convergedApp> apps = {App("files", "10.0.5.2"), App("mealie", "10.0.5.3"),
                                    App("mosquitto", "10.0.5.4"), App("plain", "10.0.5.5", false)};
  auto entries = routesFor("oak", apps);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_THAT(entries[0].hosts, ElementsAre("pelmor-oak-files.local", "pelmor-files.local",
                                            "files.oak.nesk.pelmor.net"));
  EXPECT_EQ(entries[0].gate, "/run/pelmor/files/gate.key");
  EXPECT_EQ(entries[0].gate_header, "");
  EXPECT_EQ(entries[1].gate, "/run/pelmor/mealie/settings/REVERSE_PROXY_AUTH_SECRET");
  EXPECT_EQ(entries[1].gate_header, "X-Mealie-Reverse-Proxy-Secret");
  // The broker is reached through its announcement, so its list of HTTP routes must be empty.
  EXPECT_TRUE(entries[2].routes.empty());
  ASSERT_EQ(entries[2].announce.size(), 1u);
  EXPECT_EQ(entries[2].announce[0].name, "pelmor-oak-mosquitto");
  EXPECT_EQ(entries[2].announce[0].type, "_mqtt._tcp");
  EXPECT_EQ(entries[2].announce[0].port, 1883);
  // Port 0 and an empty health path format to exactly this; an app without a primary container
  // still gets an entry, and the table below still validates.
  EXPECT_EQ(entries[3].health, "http://:0");
  ASSERT_EQ(entries[3].routes.size(), 1u);
  EXPECT_EQ(entries[3].routes[0].to, "http://:0");
  EXPECT_TRUE(routes::Table{.apps = entries}.Validate());

  // Without a flock the host names and announcements go, but address, health URL and ports do not
  // depend on it and must remain.
  auto bare = routesFor("", apps);
  EXPECT_TRUE(bare[2].announce.empty());
  EXPECT_TRUE(bare[0].hosts.empty());
  EXPECT_EQ(bare[0].address, "10.0.5.2");
  EXPECT_EQ(bare[0].health, "http://:8080/health");
  EXPECT_THAT(bare[0].ports, ElementsAre(8080));
}

TEST(RenameRoutesTest, ChangesOnlyTheHostNames) {
  testing::TempDir dir;
  testing::FakeExecutor fake;
  fake.AddFile(kMdnsEnvPath, "FLOCK_NAME=oak\n");
  // Entries keep the order given, so index 0 is mosquitto and index 1 is web in the checks below.
  ASSERT_TRUE(writeRoutes(fake, {App("mosquitto", "10.0.5.4"), App("web", "10.0.5.2")},
                          dir.Path("routes.lock")));
  testing::LogCapture logs;
  renameRoutes(fake, "elm", logs.log(), dir.Path("routes.lock"));
  auto table = routes::Parse(*fake.File(kRoutesPath));
  ASSERT_TRUE(table);
  EXPECT_THAT(table->apps[1].hosts,
              ElementsAre("pelmor-elm-web.local", "pelmor-web.local", "web.elm.nesk.pelmor.net"));
  // The announcement keeps the name formed at the converge, since a rename recomputes host names
  // only.
  EXPECT_EQ(table->apps[0].announce[0].name, "pelmor-oak-mosquitto");
  EXPECT_EQ(table->apps[1].address, "10.0.5.2");
  EXPECT_TRUE(logs.Lines().empty());

  // A table that does not parse must come through a rename byte for byte, with one log line as the
  // only effect.
  fake.AddFile(kRoutesPath, "{torn");
  renameRoutes(fake, "ash", logs.log(), dir.Path("routes.lock"));
  EXPECT_EQ(*fake.File(kRoutesPath), "{torn");
  EXPECT_THAT(logs.Lines(), ElementsAre(::testing::StartsWith(
                                "mdns rename: the routing table does not parse (routes: ")));
}

TEST(RenameRoutesTest, WaitsForAWriteInFlight) {
  testing::TempDir dir;
  testing::FakeExecutor fake;
  ASSERT_TRUE(writeRoutes(fake, {App("web", "10.0.5.2")}, dir.Path("routes.lock")));
  // The test holds the lock itself, in the place of a converge that is still writing.
  auto held = base::LockExclusive(dir.Path("routes.lock"), base::LockTarget::kFile);
  ASSERT_TRUE(held);
  // Whenever the thread gets going, it cannot read the table before the lock is closed below.
  std::jthread rename([&] { renameRoutes(fake, "elm", {}, dir.Path("routes.lock")); });
  // The converge's write happens while the rename waits; the rename then builds on it.
  fake.AddFile(kRoutesPath, R"({"apps":[{"name":"web","address":"10.0.5.2"},{"name":"new"}]})");
  // The lock must be released before the join, or the rename would wait for it and the test for
  // the rename.
  held->Close();
  rename.join();
  auto table = routes::Parse(*fake.File(kRoutesPath));
  ASSERT_TRUE(table);
  // Two entries show that the rename read the table after it got the lock. Had it read earlier, it
  // would have written back `web` alone and lost `new`.
  ASSERT_EQ(table->apps.size(), 2u);
  EXPECT_EQ(table->apps[1].hosts[0], "pelmor-elm-new.local");
}

// Three different errors come first: no table, an app missing from the table, and an entry without
// a health URL. Once a probe is possible, a bad or absent answer is the word `unhealthy`, not an
// error.
TEST(AppHealthTest, EndpointFromTheTableAndAProbe) {
  testing::FakeExecutor fake;
  auto health = appHealth(base::Context::Background(), fake, "web");
  ASSERT_FALSE(health);
  EXPECT_THAT(health.error().message(), ::testing::StartsWith("health: no routing table ("));
  fake.AddFile(kRoutesPath, R"({"apps":[{"name":"bare","address":"127.0.0.1"}]})");
  EXPECT_EQ(appHealth(base::Context::Background(), fake, "web").error().message(),
            "health: web is not in this node's routing table");
  EXPECT_EQ(appHealth(base::Context::Background(), fake, "bare").error().message(),
            "health: bare has no health endpoint to probe");

  struct Case {
    std::string status_line;  // "" answers nothing
    std::string want;
  };
  for (const Case& c :
       {Case{"HTTP/1.1 200 OK\r\n", "healthy"},
        Case{"HTTP/1.1 500 Internal Server Error\r\n", "unhealthy"}, Case{"", "unhealthy"}}) {
    // Port 0 lets the system pick a free port, which the table entry then names.
    testing::OneShotServer server("127.0.0.1:0", c.status_line);
    ASSERT_TRUE(server.ok());
    fake.AddFile(kRoutesPath, R"({"apps":[{"name":"web","address":"127.0.0.1","health":"http://:)" +
                                  server.Port() + R"(/health"}]})");
    // The stored URL has no host; the entry's address is filled in, here 127.0.0.1.
    EXPECT_EQ(*appHealthURL(fake, "web"), "http://127.0.0.1:" + server.Port() + "/health");
    auto begun = std::chrono::steady_clock::now();
    auto word = appHealth(base::Context::Background(), fake, "web");
    auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_TRUE(word) << word.error().message();
    EXPECT_EQ(*word, c.want) << c.status_line;
    // Matters for the silent server: the probe has to give up by itself within this bound.
    EXPECT_LT(took, std::chrono::milliseconds(3500));
  }
}

}  // namespace
}  // namespace pelmor::guestagent::internal
