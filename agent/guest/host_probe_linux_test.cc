// The host's probe of a guest's health URL against nginx, Debian's, as the app it stands for.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "agent/guest/host_probe.h"
#include "agent/guest/manager.h"
#include "agent/guest/test_support.h"
#include "base/connection.h"
#include "base/listener.h"
#include "base/process.h"
#include "testing/nginx.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::guest {
namespace {

using namespace std::chrono_literals;

// Gives each test its own nginx with two fixed locations, /ok and /empty; other paths answer 404.
class HostProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only a missing binary skips the test. Once nginx is found, a failed start is a test failure,
    // through the ASSERT below.
    if (!base::LookPath("nginx"))
      PELMOR_SKIP_WITHOUT_PEER("nginx (Debian's nginx) is not installed");
    auto started = pelmor::testing::Nginx::Start(
        dir_.path(), R"(location = /ok { return 200 "ok\n"; } location = /empty { return 204; })",
        pelmor::testing::Nginx::Scheme::kHttp);
    ASSERT_TRUE(started) << started.error().message();
    nginx_ = std::move(*started);
  }
  // Declared before nginx_, so it is destroyed after it and the server's directory outlasts the
  // server.
  pelmor::testing::TempDir dir_;
  std::unique_ptr<pelmor::testing::Nginx> nginx_;
};

TEST_F(HostProbe, ReadyExactlyForA200) {
  std::shared_ptr<http::Client> client = NewProbeClient();
  const base::Context ctx = base::Context::Background();
  EXPECT_TRUE(HostProbeReady(ctx, *client, nginx_->Url("/ok")));
  EXPECT_FALSE(HostProbeReady(ctx, *client, nginx_->Url("/empty")));    // 204
  EXPECT_FALSE(HostProbeReady(ctx, *client, nginx_->Url("/missing")));  // 404
  // A string that is no URL must come back as false like a failed connection.
  EXPECT_FALSE(HostProbeReady(ctx, *client, "not a url"));
}

TEST_F(HostProbe, AGuestThatCannotCheckIsProbedFromTheHost) {
  auto ctl = std::make_shared<testing::FakeControl>();  // fails app.health
  Config cfg;
  cfg.health_url = nginx_->Url("/ok");
  Manager ready = NewManager(ctl, cfg);
  EXPECT_TRUE(ready.OSReady(base::Context::Background()).value());
  // The guest was asked first, and once; its failure is what sent the manager to probe the same
  // URL from the host.
  EXPECT_EQ(ctl->health_urls, std::vector<std::string>{cfg.health_url});

  cfg.health_url = nginx_->Url("/empty");
  Manager empty = NewManager(ctl, cfg);
  // The 204 shows that the host's probe is as strict here as when it is called directly.
  EXPECT_FALSE(empty.OSReady(base::Context::Background()).value());
}

TEST_F(HostProbe, ASilentListenerIsNotReadyWithinTheProbeLimit) {
  base::Result<base::Listener> silent = base::Listener::ListenTcp("127.0.0.1:0");
  // The kernel completes TCP connections to a listening socket by itself, so the probe connects
  // and then waits for an answer that never comes. Only a time limit can end it.
  ASSERT_TRUE(silent) << silent.error().message();  // held, never accepted from
  const std::string url = "http://" + silent->Address() + "/healthz";

  std::shared_ptr<http::Client> client = NewProbeClient();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(HostProbeReady(ctx, *client, url));
  cancel();
  // The limit is 200 ms; 3 s leaves room for a slow machine and still catches a probe that ignores
  // its context.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // Through the manager, its own HTTP limit ends the probe.
  Config cfg;
  cfg.health_url = url;
  cfg.http_timeout = 200ms;
  Manager m = NewManager(std::make_shared<testing::FakeControl>(), cfg);
  start = std::chrono::steady_clock::now();
  // The context passed in has no deadline, so http_timeout is the only limit that can end this
  // call. The fake fails app.health, which is why the host probes at all.
  EXPECT_FALSE(m.OSReady(base::Context::Background()).value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace pelmor::guest
