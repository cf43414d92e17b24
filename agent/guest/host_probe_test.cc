/*
 * Tests the host's probe against a real nginx that the fixture configures and runs as a child
 * process for each test. NginxPeer picks a port, writes a configuration into a temporary
 * directory, runs the server on a thread and waits until it accepts connections. The tests then
 * call the probe directly and through a Manager whose guest cannot check health, and finally
 * against a listener that never answers.
 */
#include "agent/guest/host_probe.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "agent/guest/manager.h"
#include "agent/guest/test_support.h"
#include "base/connection.h"
#include "base/listener.h"
#include "base/process.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::guest {
namespace {

using namespace std::chrono_literals;

// A free loopback port: bound by the system, then let go for nginx to take.
std::string FreeAddress() {
  // Port 0 asks the system to choose a free port; Address() then tells which one it was.
  base::Result<base::Listener> l = base::Listener::ListenTcp("127.0.0.1:0");
  if (!l) return "";
  std::string address = l->Address();
  l->Close();
  return address;
}

// Debian's nginx as a child, on a loopback port, answering /ok with 200 and /empty with 204.
class NginxPeer {
 public:
  // False when nginx is missing, no port was found or the server did not come up in time; the
  // fixture turns each of these into a skip.
  bool Start() {
    if (!base::LookPath("nginx")) return false;
    address_ = FreeAddress();
    if (address_.empty()) return false;
    // In the fmt template {0} is the directory and {1} the address, while doubled braces become
    // the single ones nginx reads. "daemon off" keeps nginx in the foreground, so the process that
    // base::Run started is the server itself. The temp paths point into the directory so that
    // nginx does not need its system-wide ones.
    dir_.WriteFile("nginx.conf", fmt::format(R"(daemon off;
master_process off;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{}}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  server {{
    listen {1};
    location = /ok {{ return 200 "ok\n"; }}
    location = /empty {{ return 204; }}
  }}
}}
)",
                                             dir_.path(), address_));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop_ = cancel;
    // Captures the context by value because the thread runs on after Start returns. `this` is
    // captured as well, so the peer must stay at its address while the thread lives.
    runner_ = std::jthread([this, ctx] {
      result_ = base::Run(ctx, {"nginx", "-p", dir_.path(), "-c", dir_.Path("nginx.conf")});
    });
    // Ready once it accepts connections; it may also have failed to start.
    auto [limited, release] = base::WithTimeout(base::Context::Background(), 10s);
    bool up = false;
    // Tries a connection about every 20 ms for up to 10 s. If nginx exits early, no connection
    // succeeds and the loop runs until the limit.
    while (!up && !limited.Done()) {
      up = base::DialTcp(limited, address_).has_value();
      if (!up) limited.WaitFor(20ms);
    }
    release();
    return up;
  }
  ~NginxPeer() {
    // Must come before the members are destroyed: the lambda takes no stop token, so joining
    // runner_ without this cancel would wait on a server that nobody told to stop. stop_ is empty
    // when Start gave up before launching.
    if (stop_) stop_();
  }
  std::string Url(std::string_view path) const { return "http://" + address_ + std::string(path); }
  std::string Log() { return dir_.ReadFile("error.log"); }

 private:
  pelmor::testing::TempDir dir_;
  std::string address_;
  base::CancelFunc stop_;
  base::RunResult result_;
  std::jthread runner_;  // last: joined before the rest goes
};

// A new server for each test, stopped by the member's destructor.
class HostProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nginx_.Start()) PELMOR_SKIP_WITHOUT_PEER("nginx (Debian's nginx) did not start");
  }
  NginxPeer nginx_;
};

TEST_F(HostProbe, ReadyExactlyForA200) {
  std::shared_ptr<http::Client> client = NewProbeClient();
  const base::Context ctx = base::Context::Background();
  EXPECT_TRUE(HostProbeReady(ctx, *client, nginx_.Url("/ok")));
  EXPECT_FALSE(HostProbeReady(ctx, *client, nginx_.Url("/empty")));    // 204
  // Neither location matches, so nginx answers 404 by itself.
  EXPECT_FALSE(HostProbeReady(ctx, *client, nginx_.Url("/missing")));  // 404
  EXPECT_FALSE(HostProbeReady(ctx, *client, "not a url"));
}

TEST_F(HostProbe, AGuestThatCannotCheckIsProbedFromTheHost) {
  auto ctl = std::make_shared<testing::FakeControl>();  // fails app.health
  Config cfg;
  cfg.health_url = nginx_.Url("/ok");
  Manager ready = NewManager(ctl, cfg);
  EXPECT_TRUE(ready.OSReady(base::Context::Background()).value());
  // One entry shows that the guest was asked before the host took over, and with the configured
  // URL.
  EXPECT_EQ(ctl->health_urls, std::vector<std::string>{cfg.health_url});

  // Same fake guest, so the only difference from the manager above is the URL, which now answers
  // 204.
  cfg.health_url = nginx_.Url("/empty");
  Manager empty = NewManager(ctl, cfg);
  EXPECT_FALSE(empty.OSReady(base::Context::Background()).value());
}

TEST_F(HostProbe, ASilentListenerIsNotReadyWithinTheProbeLimit) {
  base::Result<base::Listener> silent = base::Listener::ListenTcp("127.0.0.1:0");
  // Connections are completed by the kernel's backlog without an accept, so this tests a peer that
  // is reachable but silent, not a refused connection.
  ASSERT_TRUE(silent) << silent.error().message();  // held, never accepted from
  const std::string url = "http://" + silent->Address() + "/healthz";

  std::shared_ptr<http::Client> client = NewProbeClient();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(HostProbeReady(ctx, *client, url));
  cancel();
  // Well above the 200 ms limit to allow for slow machines, yet low enough to notice a probe that
  // waits on.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // Through the manager, its own HTTP limit ends the probe.
  Config cfg;
  cfg.health_url = url;
  cfg.http_timeout = 200ms;
  Manager m = NewManager(std::make_shared<testing::FakeControl>(), cfg);
  start = std::chrono::steady_clock::now();
  // Runs under a context without a deadline, so the 200 ms from the configuration has to stop the
  // probe.
  EXPECT_FALSE(m.OSReady(base::Context::Background()).value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace pelmor::guest
