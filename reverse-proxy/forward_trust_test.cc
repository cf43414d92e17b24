/*
 * Runs the prober against a real HTTP server on the loopback whose paths each play one kind of
 * app. Verdicts arrive from background tasks, so the tests poll for them rather than look once.
 * The first test covers the decisions and their log lines, the second the cancelling of an old
 * round and a prompt end. Seeded verdicts make a change visible where the default would look the
 * same.
 */
#include "reverse-proxy/forward_trust.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "base/clock.h"
#include "base/http/server.h"
#include "base/poll.h"
#include "base/task_group.h"
#include "testing/log_capture.h"

namespace pelmor::reverseproxy {
namespace {

using ::testing::Contains;
using ::testing::Not;

// Apps' health endpoints by path: the status without and with X-Forwarded-For.
class Apps {
 public:
  Apps() : server_([this](http::Request& request) { return serve(request); }) {
    // Port 0 lets the system choose a free port, read back from the text after the last colon.
    auto bound = server_.ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(bound);
    port_ = std::stoi(bound->substr(bound->rfind(':') + 1));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    serving_.Go([this, ctx = ctx] { (void)server_.Serve(ctx); });
  }
  ~Apps() { cancel_(); }

  // Atomic because server tasks and the test thread both use them.
  std::atomic<bool> late_healthy = false;
  std::atomic<int> never_probes = 0;
  std::atomic<int> hidden_probes = 0;

  // With named false the app has no name route, and recheck passes it over.
  routes::App App(std::string name, std::string health, bool named = true) const {
    routes::App app;
    app.name = std::move(name);
    app.address = "127.0.0.1";
    app.health = fmt::format("http://:{}{}", port_, health);
    if (named) app.routes.push_back({"name", fmt::format("http://:{}", port_)});
    return app;
  }

 private:
  http::Response serve(http::Request& request) {
    bool forwarded = request.header.Has("X-Forwarded-For");
    // Any other address gets 418, which counts as accepting, so strict would keep its seeded true
    // and the test would fail.
    if (forwarded && request.header.Get("X-Forwarded-For") != kProbeAddress) {
      return http::Response::Text(418, "");
    }
    int status = 200;
    if (request.path == "/strict") status = forwarded ? 400 : 200;
    if (request.path == "/forbidden") status = forwarded ? 403 : 200;
    // 204 shows that a 2xx other than 200 is healthy too, and 500 that a failure other than 400
    // still accepts.
    if (request.path == "/broken") status = forwarded ? 500 : 204;
    if (request.path == "/late") status = late_healthy ? 200 : 503;
    if (request.path == "/never") {
      ++never_probes;
      status = 503;
    }
    if (request.path == "/hidden") ++hidden_probes;
    // The header has to survive the redirect for /strict to answer 400.
    if (request.path == "/moved") return http::Redirect(request, "/strict", 302);
    return http::Response::Text(status, "");
  }

  http::Server server_;
  int port_ = 0;
  base::CancelFunc cancel_;
  base::TaskGroup serving_;
};

// Polls every 5 ms and gives up after 20 s, returning false.
bool WaitFor(const std::function<bool()>& condition) {
  auto [ctx, done] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  auto met = base::PollUntil(ctx, base::RealClock(), std::chrono::milliseconds(5),
                             [&]() -> base::Result<bool> { return condition(); });
  done();
  return met.has_value();
}

TEST(ForwardTrustTest, VerdictsByTheSecondProbe) {
  Apps apps;
  testing::LogCapture logs;
  ProbeSettings settings;
  settings.every = std::chrono::milliseconds(10);
  settings.wait_for = std::chrono::milliseconds(300);
  ForwardTrust trust(logs.log(), settings);
  // allows is false without a record, so only a seeded true can show that a refusal was decided,
  // or that no verdict came.
  trust.set("strict", true);
  trust.set("never", true);
  trust.set("moved", true);
  // Drops the accepts lines that the seeding logged.
  logs.Clear();
  routes::Table table;
  for (const char* name : {"strict", "forbidden", "broken", "late", "never", "moved"}) {
    table.apps.push_back(apps.App(name, std::string("/") + name));
  }
  table.apps.push_back(apps.App("hidden", "/hidden", false));
  // The routing may die at the end of this statement; the tasks hold copies of what they need.
  trust.recheck(*newRouting(table, {}));

  ASSERT_TRUE(WaitFor([&] {
    return !trust.allows("strict") && trust.allows("forbidden") && trust.allows("broken");
  }));
  // A redirect is followed: the final answer (400 here) counts.
  ASSERT_TRUE(WaitFor([&] { return !trust.allows("moved"); }));
  // An app that turns healthy later is decided then.
  EXPECT_FALSE(trust.allows("late"));
  apps.late_healthy = true;
  ASSERT_TRUE(WaitFor([&] { return trust.allows("late"); }));
  // Never healthy within the wait: no new verdict, the old one stands.
  ASSERT_TRUE(WaitFor([&] { return apps.never_probes >= 3; }));
  EXPECT_TRUE(trust.allows("never"));
  EXPECT_EQ(apps.hidden_probes, 0) << "an app reached only on its own ports is never probed";
  EXPECT_FALSE(trust.allows("hidden"));
  std::vector<std::string> lines = logs.Lines();
  EXPECT_THAT(lines, Contains("reverse-proxy: strict refuses X-Forwarded-For from this proxy"));
  EXPECT_THAT(lines, Contains("reverse-proxy: forbidden accepts X-Forwarded-For from this proxy"));
  EXPECT_THAT(lines, Contains("reverse-proxy: late accepts X-Forwarded-For from this proxy"));
  EXPECT_THAT(lines, Not(Contains("reverse-proxy: never refuses X-Forwarded-For from this proxy")));
}

TEST(ForwardTrustTest, RecheckEndsTheWaitingCycle) {
  Apps apps;
  testing::LogCapture logs;
  ProbeSettings settings;
  settings.every = std::chrono::milliseconds(10);
  auto trust = std::make_unique<ForwardTrust>(logs.log(), settings);
  routes::Table waiting;
  waiting.apps.push_back(apps.App("slow", "/never"));
  trust->recheck(*newRouting(waiting, {}));
  // Two probes show that the old task is inside its waiting loop.
  ASSERT_TRUE(WaitFor([&] { return apps.never_probes >= 2; }));
  // The new cycle decides while the old one, which would wait 600 s, is gone.
  routes::Table ready;
  ready.apps.push_back(apps.App("slow", "/forbidden"));
  trust->recheck(*newRouting(ready, {}));
  ASSERT_TRUE(WaitFor([&] { return trust->allows("slow"); }));
  auto start = std::chrono::steady_clock::now();
  // The destructor waits for the old round's task too, which could hold it up to 600 s if recheck
  // had not cancelled it.
  trust.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace pelmor::reverseproxy
