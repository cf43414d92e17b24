// The proxy program as systemd runs it: start-up lines, readiness, the answers on both listeners,
// SIGHUP into a new probe cycle, and its fatal start-up errors.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/poll.h"
#include "base/process.h"
#include "testing/free_port.h"
#include "testing/peer.h"
#include "testing/private_network.h"
#include "testing/python_peer.h"
#include "testing/recording_app.h"
#include "testing/temp_dir.h"
#include "tests/reverse_proxy/running_proxy.h"

namespace pelmor {
namespace {

using ::testing::HasSubstr;

std::string Table(int port, std::string_view health) {
  return fmt::format(
      R"({{"apps":[{{"name":"photos","hosts":["photos.example"],"address":"127.0.0.1","health":"http://:{0}{1}","routes":[{{"listen":"name","to":"http://:{0}"}}]}}]}})",
      port, health);
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::PythonPeer::Available() || ::access("/usr/bin/curl", X_OK) != 0) {
      PELMOR_SKIP_WITHOUT_PEER("python3 and curl are needed");
    }
    // The proxy answers mDNS only where a household link exists.
    if (auto ok = testing::EnterPrivateNetwork({"eth1"}); !ok) {
      PELMOR_SKIP_WITHOUT_PEER("a network namespace of the test's own: " + ok.error().message());
    }
    // Started only after the switch of network, so that the app listens in the same namespace the
    // proxy and curl will run in.
    auto app = testing::PythonPeer::Start(testing::RecordingApp());
    ASSERT_TRUE(app) << app.error().message();
    app_ = *std::move(app);
  }

  // Connects to the plain listener whatever `host` is; only the Host header picks the route. A
  // failed run returns its error text instead of a body, so a failing matcher prints the cause.
  std::string Curl(std::string_view host, std::string_view path) {
    auto out =
        base::RunChecked(base::Context::Background(),
                         {"curl", "-sS", "--max-time", "20", "-H", fmt::format("Host: {}", host),
                          fmt::format("http://127.0.0.1:{}{}", proxy_.plain_port, path)});
    return out ? *out : out.error().message();
  }

  // Constructed before SetUp, so the ports and the notify socket are ready before any test body.
  // Its destructor cancels a launched program and joins the thread running it.
  reverseproxy::test::RunningProxy proxy_;
  std::unique_ptr<testing::PythonPeer> app_;
};

TEST_F(ProgramTest, StartsServesAndRechecksOnHangup) {
  // Must exist before Launch, whose arguments name this path. No cert.pem is written, which is
  // what brings the "no cert yet" line below.
  proxy_.dir.WriteFile("routes.json", Table(app_->port(), "/health"));
  proxy_.Launch({"-fallback", fmt::format("http://localhost:{}", app_->port())});
  EXPECT_EQ(proxy_.WaitNotice(), "READY=1");
  // Read once, without polling: the start-up lines are expected to be in the log by the time
  // READY=1 arrives.
  std::string log = proxy_.Log();
  EXPECT_THAT(log, HasSubstr(fmt::format("reverse-proxy: no cert yet (open {}: no such file or "
                                         "directory); listening, will serve once it appears",
                                         proxy_.dir.Path("cert.pem"))));
  EXPECT_THAT(log, HasSubstr(fmt::format(
                       "reverse-proxy: serving 127.0.0.1:{} (plain) + 127.0.0.1:{} (TLS, cert {}); "
                       "routes from {}: 1 app(s) routed: photos",
                       proxy_.plain_port, proxy_.tls_port, proxy_.dir.Path("cert.pem"),
                       proxy_.dir.Path("routes.json"))));
  EXPECT_THAT(log, HasSubstr("reverse-proxy: mdns answering for "));
  // This host is in no route and a fallback is set, yet the answer is the proxy's own status, not
  // the app's.
  EXPECT_THAT(Curl("unlisted.example", "/healthz"),
              HasSubstr("ok: reverse proxy up, 1 app(s) routed: photos"));

  // The first cycle finds the app accepting; its requests then carry the client's address.
  ASSERT_TRUE(proxy_.WaitLog("reverse-proxy: photos accepts X-Forwarded-For from this proxy"));
  EXPECT_THAT(Curl("photos.example", "/x"), HasSubstr(R"(["X-Forwarded-For", "127.0.0.1"])"));
  // An unlisted host goes to the fallback, which here is the same app.
  EXPECT_THAT(Curl("other.example", "/x"), HasSubstr(R"(["X-Forwarded-Proto", "http"])"));

  // After the app changes its mind (its health now refuses the header), SIGHUP probes again.
  proxy_.dir.WriteFile("routes.json", Table(app_->port(), "/strict"));
  int pid = proxy_.Pid();
  // Pid() gives 0 when the file holds no number, and kill(0, SIGHUP) would signal the test's own
  // process group.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  // WaitLog searches the whole log from the start, so the awaited text has to differ from the
  // "accepts" line already there.
  ASSERT_TRUE(proxy_.WaitLog("reverse-proxy: photos refuses X-Forwarded-For from this proxy"));
  EXPECT_THAT(Curl("photos.example", "/x"), ::testing::Not(HasSubstr("X-Forwarded-For")));
}

TEST_F(ProgramTest, FatalStartUpErrors) {
  struct Case {
    std::string_view what;
    std::vector<std::string> extra;
    std::string want;
  };
  // Holds the proxy's plain port from the test process, and must stay open until the runs that
  // expect it busy have ended.
  int busy_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(proxy_.plain_port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy_fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(busy_fd, 1), 0);
  // The port is taken during both cases, so the first also shows that a bad -fallback is reported
  // even then.
  const Case kCases[] = {
      {"bad fallback",
       {"-fallback", "http://[::1"},
       R"(reverse-proxy: -fallback "http://[::1": parse "http://[::1": missing ']' in host)"},
      {"busy port",
       {},
       fmt::format("reverse-proxy: listen 127.0.0.1:{0}: listen tcp 127.0.0.1:{0}: "
                   "bind: address already in use",
                   proxy_.plain_port)},
  };
  for (const Case& c : kCases) {
    base::RunResult run = base::Run(base::Context::Background(), proxy_.Argv(c.extra));
    EXPECT_EQ(run.exit.code, 1) << c.what;
    EXPECT_THAT(run.output, HasSubstr(c.want)) << c.what;
  }
  // Without any household link there is nowhere to answer mDNS.
  std::thread([&] {
    // A network namespace belongs to the calling thread, so a separate thread leaves the fixture's
    // own network as it was. The busy socket is not in the new namespace, so the port is free
    // there and the missing links are what stops the program.
    ASSERT_TRUE(testing::EnterPrivateNetwork({"eth4"}));
    base::RunResult run = base::Run(base::Context::Background(), proxy_.Argv());
    EXPECT_EQ(run.exit.code, 1);
    EXPECT_THAT(run.output, HasSubstr("reverse-proxy: mdns: none of [eth1 eth2 eth3] exist, so "
                                      "there is nowhere to answer"));
  }).join();
  ::close(busy_fd);
  base::RunResult usage =
      base::Run(base::Context::Background(), {PELMOR_REVERSE_PROXY_BINARY, "-h"});
  EXPECT_EQ(usage.exit.code, 0);
  EXPECT_THAT(usage.output, HasSubstr("the push protocol's cheap self-test"));
  // An unknown flag exits with 2, apart from the 1 of the start-up errors above.
  base::RunResult bad = base::Run(base::Context::Background(), {PELMOR_REVERSE_PROXY_BINARY, "-x"});
  EXPECT_EQ(bad.exit.code, 2);
  // The routes path does not exist, so success here shows that a test launch does not depend on
  // the table. The output is compared whole, so one extra line would fail it.
  base::RunResult launch = base::Run(
      base::Context::Background(),
      {PELMOR_REVERSE_PROXY_BINARY, "-test-launch", "-routes", "/nonexistent/routes.json"});
  EXPECT_EQ(launch.exit.code, 0);
  EXPECT_EQ(launch.output, "reverse-proxy: test launch ok\n");
}

}  // namespace
}  // namespace pelmor
