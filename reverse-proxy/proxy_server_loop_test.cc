// The event loops: a decision that blocks waits off them, a kept-alive connection waits for its
// next request past the header's time limit but not past the idle one, and what one client may
// hold of them: its connections, a head or a body that never ends.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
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

  // A connection from the loopback address 127.0.0.`device`, one client as the proxy counts.
  int Connect(int device = 1) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<uint32_t>(device));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port_));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    return fd;
  }

  // Sends `request` on `fd` and reads until its whole answer (ending in `end`) arrived, the
  // connection ended or nothing came for `quiet`.
  static std::string Exchange(int fd,
                              std::string_view request = "GET / HTTP/1.1\r\nHost: fast\r\n\r\n",
                              std::string_view end = "\r\n\r\nhi\n",
                              std::chrono::milliseconds quiet = std::chrono::seconds(10)) {
    EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string got;
    while (!got.ends_with(end)) {
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, static_cast<int>(quiet.count())) != 1) break;
      char piece[4096];
      ssize_t n = ::read(fd, piece, sizeof piece);
      if (n <= 0) break;
      got.append(piece, static_cast<size_t>(n));
    }
    return got;
  }

  // Whether the proxy ended `fd` (an end of stream or a reset) within `limit`, with nothing
  // more to read.
  static bool EndedWithin(int fd, std::chrono::milliseconds limit) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(std::max<int64_t>(0, limit.count()))) != 1) {
      return false;
    }
    char piece[256];
    return ::read(fd, piece, sizeof piece) <= 0;
  }

  // What is left until `deadline`.
  static std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator takes malloc's place and counts what it holds itself.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Heap bytes this process holds, as the allocator in use counts them.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST_F(ProxyLoopPeerTest, IdleConnectionsGiveTheirBuffersBack) {
  ProxyServerOptions options;
  options.threads = 1;
  Start([](http::Request&, bool) { return Hi(); }, options);
  // The loop's own allocations first.
  int first = Connect();
  ASSERT_TRUE(Exchange(first).ends_with("hi\n"));
  ::close(first);
  constexpr size_t kIdle = 200;
  size_t before = HeapInUse();
  std::vector<int> idle;
  for (size_t i = 0; i < kIdle; ++i) {
    idle.push_back(Connect(1 + static_cast<int>(i / 100)));
    ASSERT_TRUE(Exchange(idle.back()).ends_with("hi\n")) << i;
  }
  // Each waits for its next request with its socket and its place in the caps and clocks: no
  // read buffer, no request's coroutine frames (several KiB between them while it is served).
  size_t after = HeapInUse();
  size_t each = after > before ? (after - before) / kIdle : 0;
  EXPECT_LT(each, 1200u) << "bytes held by each idle connection";
  // And each is served again.
  for (int fd : idle) EXPECT_TRUE(Exchange(fd).ends_with("hi\n"));
  for (int fd : idle) ::close(fd);
}

TEST_F(ProxyLoopPeerTest, HundredsOfConnectionsOverTwoLoops) {
  // The header's time is the default's: the last of them waits its turn well within it.
  ProxyServerOptions options;
  options.threads = 2;
  Start([](http::Request&, bool) { return Hi(); }, options);
  std::vector<int> many;
  // As a few devices hold them: each within what one client may hold.
  for (int i = 0; i < 300; ++i) many.push_back(Connect(1 + i % 3));
  for (int fd : many) EXPECT_TRUE(Exchange(fd).ends_with("hi\n"));
  for (int fd : many) ::close(fd);
}

TEST_F(ProxyLoopPeerTest, IdleKeptAliveConnectionsEndAfterTheIdleTime) {
  ProxyServerOptions options;
  options.idle_timeout = std::chrono::milliseconds(500);
  options.threads = 2;
  Start([](http::Request&, bool) { return Hi(); }, options);
  // One client's many connections, each kept after a request and then silent.
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(Connect(2));
    ASSERT_TRUE(Exchange(idle.back()).ends_with("hi\n")) << i;
  }
  auto start = std::chrono::steady_clock::now();
  size_t ended = 0;
  for (int fd : idle) ended += EndedWithin(fd, Left(start + std::chrono::seconds(5)));
  EXPECT_EQ(ended, idle.size());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  for (int fd : idle) ::close(fd);
  // A busy connection is no idle one: requests a little apart keep it.
  int busy = Connect(3);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(Exchange(busy).ends_with("hi\n")) << i;
    base::Context::Background().WaitFor(std::chrono::milliseconds(250));
  }
  ::close(busy);
}

TEST_F(ProxyLoopPeerTest, HeadsAndBodiesThatNeverEndAreCutAndOthersServed) {
  // An app that takes the connection and never reads: the kernel's backlog accepts it.
  int app = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(app, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(app, 128), 0);
  socklen_t length = sizeof at;
  ASSERT_EQ(::getsockname(app, reinterpret_cast<sockaddr*>(&at), &length), 0);
  std::string authority = fmt::format("127.0.0.1:{}", ntohs(at.sin_port));
  ProxyServerOptions options;
  options.read_header_timeout = std::chrono::seconds(8);
  options.body_read_timeout = std::chrono::milliseconds(500);
  options.threads = 2;
  Start(
      [&](http::Request& request, bool) {
        if (request.host != "app") return Hi();
        Decision decision;
        decision.outgoing.authority = authority;
        decision.outgoing.target = request.target;
        decision.outgoing.header.Set("Host", request.host);
        return decision;
      },
      options);
  struct Case {
    std::string_view what;
    std::string request;
    std::string_view answer;  // what comes before the end; "" for nothing
  };
  const Case kCases[] = {
      {"a head past its limit",
       "GET / HTTP/1.1\r\nHost: fast\r\nX-Big: " + std::string(80 << 10, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"a body the proxy answers without",
       "POST / HTTP/1.1\r\nHost: fast\r\nContent-Length: 100000\r\n\r\nsome", ""},
      {"a body on its way to an app",
       "POST / HTTP/1.1\r\nHost: app\r\nContent-Length: 100000\r\n\r\nsome", ""},
      {"a chunked body on its way to an app",
       "POST / HTTP/1.1\r\nHost: app\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nsome\r\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Many at once from one client, then another client's request while they wait.
    std::vector<int> stalled;
    for (int i = 0; i < 20; ++i) {
      stalled.push_back(Connect(2));
      std::string_view request = c.request;
      ASSERT_EQ(::write(stalled.back(), request.data(), request.size()),
                static_cast<ssize_t>(request.size()));
    }
    int other = Connect(3);
    EXPECT_TRUE(Exchange(other).ends_with("hi\n"));
    ::close(other);
    auto start = std::chrono::steady_clock::now();
    for (int fd : stalled) {
      // Everything until the proxy ends the connection, or silence till four seconds passed.
      std::string got =
          Exchange(fd, "", "\n\n\n",
                   std::max(std::chrono::milliseconds(50), Left(start + std::chrono::seconds(4))));
      EXPECT_TRUE(got.starts_with(c.answer)) << got.substr(0, 200);
      if (c.answer.empty()) {
        EXPECT_EQ(got, "");
      }
      EXPECT_TRUE(EndedWithin(fd, std::chrono::milliseconds(0))) << "still open";
      ::close(fd);
    }
    // Well before the head's time: each cut came from its own limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  }
  ::close(app);
}

TEST_F(ProxyLoopPeerTest, ConnectionsPastTheCapsAreRefusedTheNewestFirst) {
  ProxyServerOptions options;
  options.max_connections_per_client = 4;
  options.max_connections = 8;
  options.threads = 2;
  Start([](http::Request&, bool) { return Hi(); }, options);
  auto served = [&](int fd) { return Exchange(fd).ends_with("hi\n"); };
  auto lines = [&](std::string_view part) {
    auto all = logs_.Lines();
    return std::count_if(all.begin(), all.end(),
                         [&](const std::string& l) { return l.find(part) != l.npos; });
  };
  // One client's fifth connection and later ones are refused; its first four stay served.
  std::vector<int> first;
  for (int i = 0; i < 4; ++i) {
    first.push_back(Connect(2));
    ASSERT_TRUE(served(first.back())) << i;
  }
  for (int i = 0; i < 3; ++i) {
    int extra = Connect(2);
    EXPECT_TRUE(EndedWithin(extra, std::chrono::seconds(5))) << i;
    ::close(extra);
  }
  for (int fd : first) EXPECT_TRUE(served(fd));
  EXPECT_EQ(lines("127.0.0.2"), 1);
  EXPECT_THAT(logs_.Lines(),
              ::testing::Contains("http: 127.0.0.2 holds 4 connections; refusing more from it"));

  // Another client fills what is left; past that the newest of anyone's is refused.
  std::vector<int> second;
  for (int i = 0; i < 4; ++i) {
    second.push_back(Connect(3));
    ASSERT_TRUE(served(second.back())) << i;
  }
  for (int device : {4, 5, 4}) {
    int late = Connect(device);
    EXPECT_TRUE(EndedWithin(late, std::chrono::seconds(5))) << device;
    ::close(late);
  }
  EXPECT_THAT(
      logs_.Lines(),
      ::testing::Contains("http: 8 connections open; refusing new ones, the first from 127.0.0.4"));
  EXPECT_EQ(lines("127.0.0.4"), 1);
  EXPECT_EQ(lines("127.0.0.5"), 0);
  for (int fd : second) EXPECT_TRUE(served(fd));

  // Room again once the first client's go.
  for (int fd : first) ::close(fd);
  bool admitted = false;
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
    int fresh = Connect(4);
    admitted = Exchange(fresh, "GET / HTTP/1.1\r\nHost: fast\r\n\r\n", "\r\n\r\nhi\n",
                        std::chrono::seconds(2))
                   .ends_with("hi\n");
    ::close(fresh);
    if (!admitted) base::Context::Background().WaitFor(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(admitted);
  for (int fd : second) ::close(fd);
}

TEST(ConnectionLimitTest, StaysBelowTheDescriptorLimit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  for (unsigned servers : {1u, 2u}) {
    // Each connection with one to an app and one kept for reuse.
    EXPECT_LT(ConnectionLimit(servers) * 3 * servers, limit.rlim_cur) << servers;
    EXPECT_GT(ConnectionLimit(servers), 0u);
  }
  EXPECT_LT(ConnectionLimit(2), ConnectionLimit(1));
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
