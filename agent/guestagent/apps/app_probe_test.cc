/*
 * Checks the status line parser on plain strings, then the whole probe against small servers on
 * loopback. A OneShotServer sends a given status line and keeps the request it received, so both
 * the verdict and the exact bytes sent can be compared. The last two tests use servers that never
 * answer, to measure which deadline ends the probe.
 */
#include "agent/guestagent/apps/app_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fmt/format.h"
#include "testing/guestagent/one_shot_server.h"

namespace pelmor::guestagent::internal {
namespace {

using namespace std::chrono_literals;
using testing::OneShotServer;

// Each refused line breaks one rule: 200 in the wrong place, 200 as part of a longer token, a
// digit order that differs, another protocol, or no status at all.
TEST(StatusLineTest, OnlyTheExactStatusTokenCounts) {
  struct Case {
    std::string_view line;
    bool ok;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", true},
      {"HTTP/1.1 200\r\n", true},
      {"HTTP/1.0 200\n", true},
      {"HTTP/1.1 204 No Content\r\n", false},
      {"HTTP/1.1 503 200 left\r\n", false},
      {"HTTP/1.1 2000 OK\r\n", false},
      {"HTTP/1.1 020 OK\r\n", false},
      {"HTTP/\n", false},
      {"SMTP/1.1 200 OK\r\n", false},
      {"HTTP/1.1\r\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusLineOK(c.line), c.ok) << c.line;
}

TEST(ProbeHTTPOKTest, StatusLinesFromALoopbackServer) {
  struct Case {
    std::string status_line;
    bool ok;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", true},
      {"HTTP/1.1 200\r\n", true},
      {"HTTP/1.1 204 No Content\r\n", false},
      {"HTTP/1.1 503 200 left\r\n", false},
  };
  for (const Case& c : cases) {
    // Port 0 lets the system choose a free port, so the URL has to be built after the server is
    // up. Each case needs a server of its own.
    OneShotServer server("127.0.0.1:0", c.status_line);
    const std::string url = fmt::format("http://127.0.0.1:{}/health?deep=1", server.Port());
    EXPECT_EQ(ProbeHTTPOK(base::Context::Background(), url), c.ok) << c.status_line;
    // The query must travel with the path, and the Host header must carry the port.
    EXPECT_EQ(server.Request(),
              fmt::format("GET /health?deep=1 HTTP/1.0\r\nHost: 127.0.0.1:{}\r\nConnection: "
                          "close\r\n\r\n",
                          server.Port()));
  }
}

// The brackets have to survive in the Host header, and a URL that ends after its port must still
// request "/".
TEST(ProbeHTTPOKTest, IPv6LiteralAndEmptyPath) {
  OneShotServer server("[::1]:0", "HTTP/1.1 200 OK\r\n");
  EXPECT_TRUE(
      ProbeHTTPOK(base::Context::Background(), fmt::format("http://[::1]:{}", server.Port())));
  EXPECT_EQ(
      server.Request(),
      fmt::format("GET / HTTP/1.0\r\nHost: [::1]:{}\r\nConnection: close\r\n\r\n", server.Port()));
}

TEST(ProbeHTTPOKTest, RefusedWithoutAnyConnection) {
  for (std::string_view url : {"https://127.0.0.1/", "http:///health", "http://", "127.0.0.1:80",
                               "ftp://127.0.0.1/", "not a url"}) {
    EXPECT_FALSE(ProbeHTTPOK(base::Context::Background(), url)) << url;
  }
  // Nothing listens there.
  auto listener = base::Listener::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const std::string address = listener->Address();
  // Binding and then closing yields a port that was free a moment ago, so the dial is refused
  // instead of meeting some other service.
  listener->Close();
  EXPECT_FALSE(ProbeHTTPOK(base::Context::Background(), "http://" + address + "/"));
}

TEST(ProbeHTTPOKTest, SilentServerIsUnhealthyAfterThreeSeconds) {
  OneShotServer server("127.0.0.1:0", "");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      ProbeHTTPOK(base::Context::Background(), fmt::format("http://127.0.0.1:{}/", server.Port())));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound sits 100 ms under the 3 s budget to allow for timer slack; the upper one
  // leaves room for a slow machine.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 5s);
}

// The bound of 2 s lies between the caller's 200 ms and the probe's own 3 s, so passing shows that
// the shorter deadline won.
TEST(ProbeHTTPOKTest, EndsWithTheCallersContext) {
  OneShotServer server("127.0.0.1:0", "");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ProbeHTTPOK(ctx, fmt::format("http://127.0.0.1:{}/", server.Port())));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  cancel();
}

}  // namespace
}  // namespace pelmor::guestagent::internal
