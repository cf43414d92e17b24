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
  options.blocks = [](const http::Request& request) { return request.host == "slow"; };
  // The slow request holds its decision until the fast one, on the one loop thread, has been
  // decided: with the slow decision on the loop the fast one could never be.
  Start(
      [&](http::Request& request, bool) {
        std::unique_lock lock(mu);
        if (request.host == "slow") {
          slow_waiting = true;
          changed.notify_all();
          bool freed = changed.wait_for(lock, std::chrono::seconds(15), [&] { return fast_done; });
          return Decision{.answer = http::Response::Text(200, freed ? "freed\n" : "stuck\n")};
        }
        fast_done = true;
        changed.notify_all();
        return Hi();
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

  // Hundreds of connections at once over two loops, each answered in turn.
  std::vector<int> many;
  for (int i = 0; i < 300; ++i) many.push_back(Connect());
  for (int fd : many) EXPECT_TRUE(Exchange(fd).ends_with("hi\n"));
  for (int fd : many) ::close(fd);
}

}  // namespace
}  // namespace pelmor::reverseproxy
