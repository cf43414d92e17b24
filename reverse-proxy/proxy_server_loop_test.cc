// The event loops: a decision that blocks waits off them, and a kept-alive connection waits for
// its next request without the header's time limit.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "base/process.h"
#include "base/task_group.h"
#include "reverse-proxy/proxy_server.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/python_peer.h"

namespace pelmor::reverseproxy {
namespace {

class ProxyLoopPeerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (cancel_) cancel_();
    serving_.Wait();
  }

  void Start(ProxyServer::Handler handler, ProxyServerOptions options) {
    server_ = std::make_unique<ProxyServer>(std::move(handler), nullptr, logs_.log(), options);
    auto bound = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(bound) << bound.error().message();
    port_ = std::stoi(bound->substr(bound->rfind(':') + 1));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    serving_.Go([this, ctx = ctx] { EXPECT_TRUE(server_->Serve(ctx)); });
  }

  std::string Curl(std::string_view host) {
    auto run =
        base::RunChecked(base::Context::Background(),
                         {"curl", "-sS", "--max-time", "20", "-H", fmt::format("Host: {}", host),
                          fmt::format("http://127.0.0.1:{}/", port_)});
    return run ? *run : run.error().message();
  }

  int Connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port_));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    return fd;
  }

  // Sends one request on `fd` and reads until its whole answer ("hi\n") arrived.
  std::string Exchange(int fd) {
    std::string_view request = "GET / HTTP/1.1\r\nHost: fast\r\n\r\n";
    EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string got;
    while (!got.ends_with("\r\n\r\nhi\n")) {
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 10000) != 1) break;
      char piece[4096];
      ssize_t n = ::read(fd, piece, sizeof piece);
      if (n <= 0) break;
      got.append(piece, static_cast<size_t>(n));
    }
    return got;
  }

  testing::LogCapture logs_;
  std::unique_ptr<ProxyServer> server_;
  int port_ = 0;
  base::CancelFunc cancel_;
  base::TaskGroup serving_;
};

Decision Hi() { return {.answer = http::Response::Text(200, "hi\n")}; }

TEST_F(ProxyLoopPeerTest, BlockingDecisionLeavesTheLoopFree) {
  if (::access("/usr/bin/curl", X_OK) != 0) PELMOR_SKIP_WITHOUT_PEER("curl is needed");
  std::mutex mu;
  std::condition_variable changed;
  bool slow_waiting = false, fast_done = false;
  ProxyServerOptions options;
  options.threads = 1;
  // The slow request's later step holds until the fast one, on the one loop thread, has been
  // decided: with that step on the loop the fast one could never be.
  Start(
      [&](http::Request& request, bool) {
        if (request.host != "slow") {
          std::lock_guard lock(mu);
          fast_done = true;
          changed.notify_all();
          return Hi();
        }
        return Decision{.later = [&] {
          std::unique_lock lock(mu);
          slow_waiting = true;
          changed.notify_all();
          bool freed = changed.wait_for(lock, std::chrono::seconds(15), [&] { return fast_done; });
          return Decision{.answer = http::Response::Text(200, freed ? "freed\n" : "stuck\n")};
        }};
      },
      options);
  std::string slow;
  base::TaskGroup client;
  client.Go([&] { slow = Curl("slow"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(15), [&] { return slow_waiting; }));
  }
  EXPECT_EQ(Curl("fast"), "hi\n");
  client.Wait();
  EXPECT_EQ(slow, "freed\n");
}

TEST_F(ProxyLoopPeerTest, KeptAliveConnectionWaitsPastTheHeaderTime) {
  ProxyServerOptions options;
  options.read_header_timeout = std::chrono::milliseconds(300);
  options.threads = 2;
  Start([](http::Request&, bool) { return Hi(); }, options);
  int fd = Connect();
  EXPECT_TRUE(Exchange(fd).starts_with("HTTP/1.1 200 OK\r\n"));
  // Idle for three header times: nothing arrives, the connection stays open.
  pollfd wait{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&wait, 1, 900), 0) << "the idle connection was closed";
  EXPECT_TRUE(Exchange(fd).starts_with("HTTP/1.1 200 OK\r\n"));
  ::close(fd);
}

TEST_F(ProxyLoopPeerTest, HundredsOfConnectionsOverTwoLoops) {
  // The header's time is the default's: the last of them waits its turn well within it.
  ProxyServerOptions options;
  options.threads = 2;
  Start([](http::Request&, bool) { return Hi(); }, options);
  std::vector<int> many;
  for (int i = 0; i < 300; ++i) many.push_back(Connect());
  for (int fd : many) EXPECT_TRUE(Exchange(fd).ends_with("hi\n"));
  for (int fd : many) ::close(fd);
}

// An app that answers GET /N with N bytes of a declared length, on kept-alive connections.
constexpr std::string_view kSized = R"(
import http.server, socketserver
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        n = int(self.path[1:])
        self.send_response(200)
        self.send_header('Content-Length', str(n))
        self.send_header('X-Peer', str(self.client_address[1]))
        self.end_headers()
        while n:
            k = min(n, 100000)
            self.wfile.write(b'z' * k)
            n -= k
    def log_message(self, *a): pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
s = S(('127.0.0.1', 0), H)
write_port(s.server_address[1])
s.serve_forever()
)";

TEST_F(ProxyLoopPeerTest, AnswersOfAKnownLengthArriveWholeOnOneUpstream) {
  if (!testing::PythonPeer::Available() || ::access("/usr/bin/curl", X_OK) != 0) {
    PELMOR_SKIP_WITHOUT_PEER("python3 and curl are needed");
  }
  auto app = testing::PythonPeer::Start(std::string(testing::kPortFile) + std::string(kSized));
  ASSERT_TRUE(app) << app.error().message();
  std::string authority = fmt::format("127.0.0.1:{}", (*app)->port());
  ProxyServerOptions options;
  options.threads = 2;
  Start(
      [&](http::Request& request, bool) {
        Decision decision;
        decision.outgoing.authority = authority;
        decision.outgoing.target = request.target;
        decision.outgoing.header.Set("Host", request.host);
        return decision;
      },
      options);
  // Empty, smaller than the head's read, and many pieces long; each on the same connections.
  for (int size : {0, 7, 3 << 20}) {
    auto run =
        base::RunChecked(base::Context::Background(),
                         {"curl", "-sS", "--max-time", "20", "-D", "-", "-o", "/dev/null", "-w",
                          "[%{size_download}]", fmt::format("http://127.0.0.1:{}/{}", port_, size),
                          fmt::format("http://127.0.0.1:{}/{}", port_, size)});
    ASSERT_TRUE(run) << run.error().message();
    std::string whole = fmt::format("[{}]", size);
    size_t once = run->find(whole);
    EXPECT_NE(run->find(whole, once + 1), std::string::npos) << *run;
    size_t first = run->find("X-Peer: "), second = run->find("X-Peer: ", first + 1);
    ASSERT_NE(second, std::string::npos) << *run;
    EXPECT_EQ(run->substr(first, run->find('\r', first) - first),
              run->substr(second, run->find('\r', second) - second))
        << "the upstream connection is reused after a body of a known length";
  }
}

}  // namespace
}  // namespace pelmor::reverseproxy
