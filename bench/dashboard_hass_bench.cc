// The Home Assistant bridge's costs against the in-process stand-in on loopback: the home page
// with Home Assistant among 20 apps (its line asks three questions), and one press of "Open Home
// Assistant" after onboarding (steps, token exchange, login code).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/hass/stand_in.h"
#include "dashboard/test_support.h"

namespace pelmor::dashboard {
namespace {

struct Bridge {
  Bridge() {
    d.app.token_path = d.dir.Path("hass-token");
    d.dir.WriteFile("hass-token", "control-token\n");
    ha.Set("/auth/token", {200, R"({"access_token":"access-1"})"});
    ha.Set("/api/config", {200, R"({"state":"RUNNING"})"});
    ha.Set("/api/onboarding", {404, ""});
    ha.Set("/api/pelmor/login", {200, R"({"auth_code":"owner-code"})"});
    std::vector<CatalogApp> apps;
    std::string routed;
    for (int i = 0; i < 20; ++i) {
      CatalogApp a;
      // Index 0 is Home Assistant and the rest are app01 to app19, so only one of the 20 has the
      // bridge's name.
      a.name = i == 0 ? "home-assistant" : fmt::format("app{:02d}", i);
      a.title = TitleOf(a.name);
      a.available = true;
      a.running = "1.0";
      apps.push_back(a);
      // All 20 routes lead to the same loopback port, told apart by host name, such as
      // "pelmor-app01.local". Doubled braces are fmt's escape for literal ones, and the comma is
      // left off before the first entry.
      routed += fmt::format(R"({}{{"name":"{}","hosts":["pelmor-{}.local"],"address":"127.0.0.1",)"
                            R"("routes":[{{"listen":"name","to":"http://:{}/"}}]}})",
                            i == 0 ? "" : ",", a.name, a.name, ha.port());
    }
    d.Listed(apps);
    d.dir.WriteFile("routes.json", R"({"apps":[)" + routed + "]}");
    cookie = d.SignIn();
  }
  // Comes first so that its port is known when the routes are written and it is destroyed after
  // the dashboard that calls it.
  hass::testing::StandIn ha;
  test::TestDashboard d;
  std::string cookie;
};

void BM_HomePageWithHomeAssistant(benchmark::State& state) {
  Bridge b;
  for (auto _ : state) {
    http::Response r = b.d.Get("/", b.cookie);
    if (r.status != 200) state.SkipWithError("not signed in");
    benchmark::DoNotOptimize(r.body);
  }
}
BENCHMARK(BM_HomePageWithHomeAssistant)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_OpenHomeAssistant(benchmark::State& state) {
  Bridge b;
  for (auto _ : state) {
    // Sends an Origin header, as a browser does with a form post. Success is the 303 itself; the
    // redirect's target is not fetched, so its cost is not in the figure.
    http::Response r =
        b.d.Post("/open/home-assistant", "", b.cookie, {{"Origin", "http://pelmor.local"}});
    if (r.status != 303) state.SkipWithError("no redirect");
    benchmark::DoNotOptimize(r.header);
  }
}
BENCHMARK(BM_OpenHomeAssistant)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace pelmor::dashboard

BENCHMARK_MAIN();
