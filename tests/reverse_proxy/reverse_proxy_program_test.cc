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
#include "testing/python_peer.h"
#include "testing/recording_app.h"
#include "testing/temp_dir.h"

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
    auto app = testing::PythonPeer::Start(testing::RecordingApp());
    ASSERT_TRUE(app) << app.error().message();
    app_ = *std::move(app);
    notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, dir_.Path("notify").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(notify_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    plain_ = *testing::FreeLoopbackPort();
    tls_ = *testing::FreeLoopbackPort();
  }

  void TearDown() override {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    if (notify_fd_ >= 0) ::close(notify_fd_);
  }

  std::vector<std::string> Argv(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {PELMOR_REVERSE_PROXY_BINARY,
                                     "-http",
                                     fmt::format("127.0.0.1:{}", plain_),
                                     "-listen",
                                     fmt::format("127.0.0.1:{}", tls_),
                                     "-routes",
                                     dir_.Path("routes.json"),
                                     "-cert",
                                     dir_.Path("cert.pem"),
                                     "-key",
                                     dir_.Path("key.pem")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  // Runs the program in the background; its pid and standard error land in files of the test's
  // own, so the test can signal it and read its log while it runs.
  void Launch(std::vector<std::string> argv) {
    std::vector<std::string> wrapped = {
        "/bin/sh", "-c", "echo $$ > \"$0.pid\"; exec \"$@\" 2> \"$0.log\"", dir_.Path("proxy")};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, wrapped, ctx = ctx] {
      base::RunOptions options;
      options.env = {{"NOTIFY_SOCKET", dir_.Path("notify")}};
      (void)base::Run(ctx, wrapped, options);
    });
  }

  std::string WaitNotice() {
    pollfd p{notify_fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return "";
    char buffer[256];
    ssize_t n = ::recv(notify_fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, size_t(n)) : "";
  }

  std::string Log() {
    return ::access(dir_.Path("proxy.log").c_str(), R_OK) == 0 ? dir_.ReadFile("proxy.log") : "";
  }

  // Waits up to 30 s for `text` in the program's log.
  bool WaitLog(std::string_view text) {
    auto [ctx, done] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto found = base::PollUntil(
        ctx, base::RealClock(), std::chrono::milliseconds(20),
        [&]() -> base::Result<bool> { return Log().find(text) != std::string::npos; });
    done();
    return found.has_value();
  }

  std::string Curl(std::string_view host, std::string_view path) {
    auto out =
        base::RunChecked(base::Context::Background(),
                         {"curl", "-sS", "--max-time", "20", "-H", fmt::format("Host: {}", host),
                          fmt::format("http://127.0.0.1:{}{}", plain_, path)});
    return out ? *out : out.error().message();
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PythonPeer> app_;
  int notify_fd_ = -1;
  int plain_ = 0, tls_ = 0;
  base::CancelFunc cancel_;
  std::thread thread_;
};

TEST_F(ProgramTest, StartsServesAndRechecksOnHangup) {
  dir_.WriteFile("routes.json", Table(app_->port(), "/health"));
  Launch(Argv({"-fallback", fmt::format("http://localhost:{}", app_->port())}));
  EXPECT_EQ(WaitNotice(), "READY=1");
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr(fmt::format("reverse-proxy: no cert yet (open {}: no such file or "
                                         "directory); listening, will serve once it appears",
                                         dir_.Path("cert.pem"))));
  EXPECT_THAT(log, HasSubstr(fmt::format(
                       "reverse-proxy: serving 127.0.0.1:{} (plain) + 127.0.0.1:{} (TLS, cert {}); "
                       "routes from {}: 1 app(s) routed: photos",
                       plain_, tls_, dir_.Path("cert.pem"), dir_.Path("routes.json"))));
  EXPECT_THAT(Curl("unlisted.example", "/healthz"),
              HasSubstr("ok: reverse proxy up, 1 app(s) routed: photos"));

  // The first cycle finds the app accepting; its requests then carry the client's address.
  ASSERT_TRUE(WaitLog("reverse-proxy: photos accepts X-Forwarded-For from this proxy"));
  EXPECT_THAT(Curl("photos.example", "/x"), HasSubstr(R"(["X-Forwarded-For", "127.0.0.1"])"));
  EXPECT_THAT(Curl("other.example", "/x"), HasSubstr(R"(["X-Forwarded-Proto", "http"])"));

  // After the app changes its mind (its health now refuses the header), SIGHUP probes again.
  dir_.WriteFile("routes.json", Table(app_->port(), "/strict"));
  int pid = std::atoi(dir_.ReadFile("proxy.pid").c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  ASSERT_TRUE(WaitLog("reverse-proxy: photos refuses X-Forwarded-For from this proxy"));
  EXPECT_THAT(Curl("photos.example", "/x"), ::testing::Not(HasSubstr("X-Forwarded-For")));
}

TEST_F(ProgramTest, FatalStartUpErrors) {
  struct Case {
    std::string_view what;
    std::vector<std::string> extra;
    std::string want;
  };
  int busy_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(plain_));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy_fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(busy_fd, 1), 0);
  const Case kCases[] = {
      {"bad fallback",
       {"-fallback", "http://[::1"},
       R"(reverse-proxy: -fallback "http://[::1": parse "http://[::1": missing ']' in host)"},
      {"busy port",
       {},
       fmt::format("reverse-proxy: listen 127.0.0.1:{0}: listen tcp 127.0.0.1:{0}: "
                   "bind: address already in use",
                   plain_)},
  };
  for (const Case& c : kCases) {
    base::RunResult run = base::Run(base::Context::Background(), Argv(c.extra));
    EXPECT_EQ(run.exit.code, 1) << c.what;
    EXPECT_THAT(run.output, HasSubstr(c.want)) << c.what;
  }
  ::close(busy_fd);
  base::RunResult usage =
      base::Run(base::Context::Background(), {PELMOR_REVERSE_PROXY_BINARY, "-h"});
  EXPECT_EQ(usage.exit.code, 0);
  EXPECT_THAT(usage.output, HasSubstr("the push protocol's cheap self-test"));
  base::RunResult bad = base::Run(base::Context::Background(), {PELMOR_REVERSE_PROXY_BINARY, "-x"});
  EXPECT_EQ(bad.exit.code, 2);
  base::RunResult launch = base::Run(
      base::Context::Background(),
      {PELMOR_REVERSE_PROXY_BINARY, "-test-launch", "-routes", "/nonexistent/routes.json"});
  EXPECT_EQ(launch.exit.code, 0);
  EXPECT_EQ(launch.output, "reverse-proxy: test launch ok\n");
}

}  // namespace
}  // namespace pelmor
