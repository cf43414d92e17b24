/*
 * Builds small tables by hand, runs them through newRouting() and checks the map, the log lines
 * and the text of describe(). No file or JSON is involved, so the tests can hold apps with no
 * address or no hosts.
 */
#include "reverse-proxy/routing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace pelmor::reverseproxy {
namespace {

// An empty `to` leaves the app without a "name" route, which is how an app without HTTP looks.
routes::App App(std::string name, std::vector<std::string> hosts, std::string to) {
  routes::App app;
  app.name = std::move(name);
  app.hosts = std::move(hosts);
  app.address = "10.0.5.2";
  if (!to.empty()) app.routes.push_back({"name", std::move(to)});
  return app;
}

TEST(RoutingTest, HostsByNormalisedNameLaterAppWins) {
  routes::Table table;
  table.apps.push_back(App("photos", {"Photos.Example.", "shared.example"}, "http://:8080/base"));
  table.apps.push_back(App("notes", {"shared.example"}, "http://:9000"));
  table.apps.push_back(App("mqtt", {"mqtt.example"}, ""));
  routes::App gated = App("files", {"files.example"}, "http://:80");
  gated.gate = "/run/pelmor/gate/files";
  table.apps.push_back(gated);

  testing::LogCapture logs;
  auto routing = newRouting(table, logs.log());
  ASSERT_TRUE(routing->by_host.contains("photos.example"));
  EXPECT_EQ(routing->by_host.at("photos.example").to->String(), "http://10.0.5.2:8080/base");
  // Both photos and notes list this host; notes comes second in the table and replaces the first
  // entry.
  EXPECT_EQ(routing->by_host.at("shared.example").name, "notes");
  EXPECT_FALSE(routing->by_host.at("mqtt.example").to.has_value());
  EXPECT_EQ(routing->by_host.at("files.example").gate, "/run/pelmor/gate/files");
  EXPECT_EQ(describe(*routing), "4 app(s) routed: files mqtt notes photos");
  // mqtt has no route at all, which is a normal state and not worth a log line.
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(RoutingTest, UnusableRouteLogsAndRoutesToNothing) {
  routes::Table table;
  table.apps.push_back(App("web", {"web.example"}, "http://:80"));
  table.apps.back().address.clear();
  testing::LogCapture logs;
  auto routing = newRouting(table, logs.log());
  EXPECT_FALSE(routing->by_host.at("web.example").to.has_value());
  EXPECT_THAT(logs.Lines(),
              ::testing::ElementsAre("reverse-proxy: web has an unusable route \"http://:80\" "
                                     "(routes: web has no address); routing its name to nothing"));
}

TEST(RoutingTest, DescribeEmptyAndHostless) {
  EXPECT_EQ(describe(*newRouting({}, {})), "no apps routed");
  routes::Table table;
  // Hostless apps leave by_host empty, yet they count, because describe() reads the table. They
  // are added as b, a to show the sorting.
  table.apps.push_back(App("b", {}, ""));
  table.apps.push_back(App("a", {}, ""));
  EXPECT_EQ(describe(*newRouting(table, {})), "2 app(s) routed: a b");
}

}  // namespace
}  // namespace pelmor::reverseproxy
