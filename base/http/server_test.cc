/*
 * Runs the server on real sockets and checks it from the outside, with curl, the project's own
 * Client and requests written byte by byte. All but the last two tests wrap a handler in a
 * TestServer, and the handler reports back through captured atomics, locked sets or a Gate. Those
 * captures are declared before the server, so they outlive the threads that use them.
 * FetchConcurrently supplies parallel load, and the tests of threading compare ThreadCount before
 * and after it or time the slowest answer.
 */
#include "base/http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "base/http/client.h"
#include "base/http/test_support.h"
#include "testing/peer.h"

namespace pelmor::http {
namespace {

using testing::CloseSocket;
using testing::ConnectLoopback;
using testing::Exchange;
using ::testing::HasSubstr;
using testing::ReadUntilClosed;
using testing::RecvSome;
using testing::SendRaw;
using ::testing::StartsWith;
using testing::TestServer;
using testing::ThreadCount;
using namespace std::chrono_literals;

// Answers with everything the server made of the request, so that a test can check the parsing
// from the response text. A body that fails to read still gives a 200, with the error's message in
// place of the body; the oversized chunked request below relies on that.
Response Echo(Request& request) {
  base::Result<std::string> body = ReadAll(request.body);
  std::string text = fmt::format("{} {} path={} query={} body={} from={}", request.method,
                                 request.target, request.path, request.raw_query,
                                 body ? *body : body.error().message(), request.remote_addr);
  Response response = Response::Text(200, text);
  // Looked up in lower case on purpose: curl sends "User-Agent", and the lookup has to find it all
  // the same.
  response.header.Set("X-Seen-Agent", request.header.Get("user-agent"));
  return response;
}

TEST(ServerTest, ReportsTheBoundPortAndServesCurl) {
  if (!testing::HaveProgram("curl")) PELMOR_SKIP_WITHOUT_PEER("curl is not installed");
  TestServer server(Echo);
  ASSERT_THAT(server.address(), StartsWith("127.0.0.1:"));
  EXPECT_GT(server.port(), 0);
  testing::ProgramResult result = testing::RunProgram(
      {"curl", "-sS", "-i", "-A", "tester/1", "--data-binary", "a=1", server.Url("/p%20q?x=1")});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(result.output, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  EXPECT_THAT(result.output, HasSubstr("X-Seen-Agent: tester/1\r\n"));
  EXPECT_THAT(result.output, HasSubstr("Date: "));
  // The target stays as it was sent, the path is decoded (%20 becomes a space) and the query is
  // split off without its question mark. The POST comes from curl's --data-binary.
  EXPECT_THAT(result.output, HasSubstr("POST /p%20q?x=1 path=/p q query=x=1 body=a=1"));
}

TEST(ServerTest, CurlReusesTheKeptAliveConnection) {
  if (!testing::HaveProgram("curl")) PELMOR_SKIP_WITHOUT_PEER("curl is not installed");
  std::mutex mu;
  std::set<std::string> peers;
  int requests = 0;
  // The remote address includes the client's port, so a second connection would add a second entry
  // to `peers`. Three requests with one entry mean that one connection carried them all.
  TestServer server([&](Request& request) {
    std::lock_guard lock(mu);
    peers.insert(request.remote_addr);
    ++requests;
    return Response::Text(200, "ok");
  });
  testing::ProgramResult result =
      testing::RunProgram({"curl", "-sS", server.Url("/a"), server.Url("/b"), server.Url("/c")});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output, "okokok");
  std::lock_guard lock(mu);
  EXPECT_EQ(requests, 3);
  EXPECT_EQ(peers.size(), 1u);
}

TEST(ServerTest, ConcurrentKeepAliveClients) {
  std::mutex mu;
  std::set<std::string> peers;
  TestServer server([&](Request& request) {
    {
      std::lock_guard lock(mu);
      peers.insert(request.remote_addr);
    }
    return Response::Text(200, request.path);
  });
  constexpr int kClients = 8;
  constexpr int kRequests = 40;
  std::atomic<int> good{0};
  {
    // The jthreads join at the end of this block, so the checks after it see final values of
    // `good` and `peers`.
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        Client client;
        for (int i = 0; i < kRequests; ++i) {
          // Each request has a path of its own and the handler answers with it, so a response
          // delivered to the wrong request is not counted. All 8 x 40 = 320 must match.
          std::string path = fmt::format("/c{}/{}", c, i);
          auto response = client.Get(base::Context::Background(), server.Url(path));
          if (response && response->status_code == 200 && response->body == path) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good, kClients * kRequests);
  // Each client kept one connection for all of its requests.
  EXPECT_EQ(peers.size(), static_cast<size_t>(kClients));
}

TEST(ServerTest, DropsAClientThatNeverFinishesItsHeader) {
  ServerOptions options;
  options.read_header_timeout = 300ms;
  TestServer server(Echo, options);
  int fd = ConnectLoopback(server.port());
  ASSERT_GE(fd, 0);
  // The header breaks off inside a line, without the blank line that would end it, so the server
  // can only wait for more.
  std::string partial = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  SendRaw(fd, partial);
  auto start = std::chrono::steady_clock::now();
  std::string out = ReadUntilClosed(fd);
  auto elapsed = std::chrono::steady_clock::now() - start;
  CloseSocket(fd);
  EXPECT_EQ(out, "");
  // The clock starts after the bytes are sent, when the server's 300 ms may already be running;
  // the lower bound leaves 50 ms for that. The empty output above means that the connection is
  // closed without any answer.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 5s);
}

TEST(ServerTest, IdleKeepAliveOutlivesTheHeaderTimeout) {
  ServerOptions options;
  options.read_header_timeout = 200ms;
  TestServer server([](Request&) { return Response::Text(200, "ok"); }, options);
  int fd = ConnectLoopback(server.port());
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  SendRaw(fd, request);
  char buffer[1024];
  ASSERT_GT(RecvSome(fd, buffer, sizeof buffer), 0);
  // Three times the header time-out, so a server that applied it between requests would have
  // closed the connection by now.
  std::this_thread::sleep_for(600ms);
  // Idle between requests is bounded by the idle time-out, not the header one.
  request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  SendRaw(fd, request);
  EXPECT_THAT(ReadUntilClosed(fd), StartsWith("HTTP/1.1 200 OK\r\n"));
  CloseSocket(fd);
}

TEST(ServerTest, AnswersMalformedAndOversizedRequests) {
  ServerOptions options;
  options.max_header_bytes = 4096;
  options.max_body_bytes = 100;
  TestServer server(Echo, options);
  EXPECT_THAT(Exchange(server.port(), "NOT HTTP\r\n\r\n"), StartsWith("HTTP/1.1 400 Bad Request"));
  // 8000 bytes in one field, about twice the 4096 allowed for the whole header.
  std::string big = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n";
  EXPECT_THAT(Exchange(server.port(), big),
              StartsWith("HTTP/1.1 431 Request Header Fields Too Large"));
  // One byte over the limit of 100. No body follows, so the refusal has to come from the announced
  // length alone.
  std::string long_body = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n";
  EXPECT_THAT(Exchange(server.port(), long_body),
              StartsWith("HTTP/1.1 413 Request Entity Too Large"));
  // Two chunks of hex 50, 80 bytes each. The first fits in the limit of 100, the second brings the
  // total to 160. No length is announced, so the excess shows only while the handler reads, and
  // the error comes back through Echo's text.
  std::string chunked =
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "50\r\n" +
      std::string(80, 'x') + "\r\n50\r\n" + std::string(80, 'y') + "\r\n0\r\n\r\n";
  EXPECT_THAT(Exchange(server.port(), chunked), HasSubstr("body=http: request body too large"));
}

TEST(ServerTest, HeadAndBodylessStatuses) {
  TestServer server([](Request& request) {
    if (request.path == "/empty") {
      Response response;
      response.status = 204;
      return response;
    }
    return Response::Text(200, "twelve bytes");
  });
  std::string head =
      Exchange(server.port(), "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // A HEAD answer keeps the length of the body that a GET would get, the 12 bytes of "twelve
  // bytes", but ends at the blank line after the header.
  EXPECT_THAT(head, HasSubstr("Content-Length: 12\r\n"));
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  std::string empty =
      Exchange(server.port(), "GET /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(empty, StartsWith("HTTP/1.1 204 No Content\r\n"));
  EXPECT_THAT(empty, ::testing::Not(HasSubstr("Content-Length")));
}

TEST(ServerTest, HttpOneZeroKeepAliveAndClose) {
  TestServer server([](Request&) { return Response::Text(200, "ok"); });
  // HTTP/1.0 without a Connection field means one request per connection, so the server has to
  // announce the close and then do it. The request also goes without Host, which only 1.1 demands.
  std::string out = Exchange(server.port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_THAT(out, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(out, HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(out.ends_with("\r\n\r\nok"));
}

TEST(ServerTest, StreamsAChunkedResponse) {
  TestServer server([](Request&) {
    Response response;
    // The source is called after the handler has returned, so its counter lives on the heap and is
    // shared with it.
    auto count = std::make_shared<int>(0);
    response.body_source = [count](std::span<char> buffer) -> base::Result<size_t> {
      // Zero ends the body, after the pieces numbered 0, 1 and 2. Each is 7 bytes long, which
      // gives the chunk size 7 in the expected output.
      if (*count == 3) return 0;
      std::string piece = fmt::format("piece{};", (*count)++);
      std::memcpy(buffer.data(), piece.data(), piece.size());
      return piece.size();
    };
    return response;
  });
  std::string out =
      Exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(out, HasSubstr("Transfer-Encoding: chunked\r\n"));
  // The handler sets neither a Content-Type nor a length: the server has to supply the type, and
  // it sends the body in chunks because the length is unknown.
  EXPECT_THAT(out, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  EXPECT_TRUE(out.ends_with("\r\n\r\n7\r\npiece0;\r\n7\r\npiece1;\r\n7\r\npiece2;\r\n0\r\n\r\n"))
      << out;
}

TEST(ServerTest, CurlWaitsForContinueOnlyUntilTheHandlerReads) {
  if (!testing::HaveProgram("curl")) PELMOR_SKIP_WITHOUT_PEER("curl is not installed");
  testing::TempDir dir;
  std::string file = dir.File("upload");
  std::ofstream(file) << std::string(2 << 20, 'u');
  TestServer server([](Request& request) {
    base::Result<std::string> body = ReadAll(request.body);
    return Response::Text(200, std::to_string(body ? body->size() : 0));
  });
  auto start = std::chrono::steady_clock::now();
  // Told to expect a 100 Continue, curl holds the body back for up to 30 s. A run under 15 s
  // therefore shows that the server sent the interim answer when the handler began to read.
  testing::ProgramResult result =
      testing::RunProgram({"curl", "-sS", "--expect100-timeout", "30", "-H", "Expect: 100-continue",
                           "--data-binary", "@" + file, server.Url("/")});
  EXPECT_EQ(result.output, std::to_string(2 << 20));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST(ServerTest, ShutdownLetsRequestsInFlightFinish) {
  std::atomic<bool> entered{false};
  auto server = std::make_unique<TestServer>([&](Request&) {
    entered = true;
    std::this_thread::sleep_for(400ms);
    return Response::Text(200, "finished");
  });
  std::string url = server->Url("/");
  // Starts as a failure, so that a request that never ran cannot pass for an answer.
  base::Result<ClientResponse> response = base::Fail(base::Error("not run"));
  std::jthread request([&] {
    Client client;
    response = client.Get(base::Context::Background(), url);
  });
  while (!entered) std::this_thread::sleep_for(5ms);
  // The handler has set `entered` and is in its 400 ms sleep, so the stop meets a request in
  // flight. Its answer must still arrive, marked to close the connection.
  server->Stop();
  request.join();
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "finished");
  EXPECT_THAT(response->header.Get("Connection"), "close");
  // Nothing listens any more.
  EXPECT_LT(ConnectLoopback(server->port()), 0);
}

TEST(ServerTest, ShutdownClosesRequestsThatOutlastTheBound) {
  ServerOptions options;
  options.shutdown_timeout = 200ms;
  std::atomic<bool> entered{false};
  std::atomic<bool> saw_cancel{false};
  TestServer server(
      [&](Request& request) {
        entered = true;
        // A handler that waits for the rest of its body, which never comes, until the server
        // gives up.
        base::Result<std::string> body = ReadAll(request.body);
        // Both must hold: the read ended in an error, and the request's context was already
        // cancelled when it did.
        saw_cancel = !body && request.context.Done();
        return Response::Text(200, "late");
      },
      options);
  int fd = ConnectLoopback(server.port());
  // More than the server reads ahead of a handler, so that the handler starts, of a longer body.
  std::string partial =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + std::string(200 << 10, 'b');
  // Sends 204800 of the 1048576 bytes announced and then nothing more, so the handler's read can
  // end only by being cut off.
  SendRaw(fd, partial);
  while (!entered) std::this_thread::sleep_for(5ms);
  auto start = std::chrono::steady_clock::now();
  server.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(saw_cancel);
  // Cutting off a request that outlasts the bound is part of a normal shutdown and leaves no error
  // in the status.
  EXPECT_TRUE(server.status());
  CloseSocket(fd);
}

// A gate that handlers wait at until the test opens it, with a bound so a fault fails the test
// instead of hanging it.
class Gate {
 public:
  // The gate never closes again, so one call releases the handlers waiting now and those that come
  // later.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // True when opened within the bound.
  bool Wait(base::Duration bound = 20s) {
    // The condition is checked before the first wait, so a gate opened earlier lets the caller
    // through at once, and a wake-up without cause does not count as open.
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, bound, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Runs `requests` GETs of `path` on each of `clients` keep-alive clients at once and returns how
// many answered 200 with `want` within their 10 s deadline, and the slowest one.
std::pair<int, base::Duration> FetchConcurrently(const TestServer& server, int clients,
                                                 int requests, std::string_view path,
                                                 std::string_view want) {
  std::atomic<int> good{0};
  std::mutex mu;
  base::Duration slowest{};
  std::vector<std::jthread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      // One client per thread, kept for all of its requests, so the server sees `clients` lasting
      // connections and not a new one each time.
      Client client;
      for (int i = 0; i < requests; ++i) {
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
        auto start = std::chrono::steady_clock::now();
        auto response = client.Get(ctx, server.Url(path));
        // Measured for failed requests too: one that runs into its deadline counts as about 10 s
        // and so breaks a caller's bound on the slowest.
        base::Duration took = std::chrono::steady_clock::now() - start;
        if (response && response->status_code == 200 && response->body == want) ++good;
        std::lock_guard lock(mu);
        slowest = std::max(slowest, took);
      }
    });
  }
  // Clearing the vector joins the threads. It must come before the return, which reads `slowest`
  // without the lock.
  threads.clear();
  return {good.load(), slowest};
}

TEST(ServerTest, BlockingHandlerDoesNotHoldUpOtherConnections) {
  ServerOptions options;
  options.threads = 2;
  std::atomic<bool> blocking{false};
  std::atomic<bool> unblocked{false};
  TestServer server(
      [&](Request& request) {
        if (request.path == "/block") {
          blocking = true;
          // Far longer than the other requests may take, so that one stuck behind this handler
          // breaks the 1 s bound.
          std::this_thread::sleep_for(2s);
          unblocked = true;
          return Response::Text(200, "late");
        }
        return Response::Text(200, "quick");
      },
      options);
  // Declared after the server, so it is joined before the server goes and the late answer can
  // still be delivered.
  std::jthread blocked([&] {
    Client client;
    auto response = client.Get(base::Context::Background(), server.Url("/block"));
    EXPECT_TRUE(response && response->body == "late");
  });
  while (!blocking) std::this_thread::sleep_for(1ms);
  // Six connections over two loops: some share the blocked one's loop.
  auto [good, slowest] = FetchConcurrently(server, 6, 9, "/q", "quick");
  // Still false only if all 6 x 9 = 54 quick requests were answered within the 2 s that the
  // blocked handler sleeps.
  EXPECT_FALSE(unblocked) << "the other requests waited for the blocked handler";
  EXPECT_EQ(good, 54);
  EXPECT_LT(slowest, 1s);
}

TEST(ServerTest, EachLoopRunsOnOneThreadWhileItsHandlersAreQuick) {
  ServerOptions options;
  options.threads = 4;
  const auto quick = [](Request&) { return Response::Text(200, "quick"); };
  {
    // The client's side starts threads of its own on first use (on Windows, the system's thread
    // pool for its sockets): they are there before the count, so that only the server's count.
    TestServer warm(quick, options);
    ASSERT_EQ(FetchConcurrently(warm, 1, 1, "/q", "quick").first, 1);
  }
  int before = ThreadCount();
  TestServer server(quick, options);
  ASSERT_EQ(FetchConcurrently(server, 1, 1, "/q", "quick").first, 1);
  // A thread for each loop, which runs its handlers too, and those of the listener, the
  // watchdog and Serve: no second thread per loop waits to take a request over. One more may
  // have come for a handler held up past the watchdog's tick on a loaded machine.
  EXPECT_LE(ThreadCount() - before, options.threads + 3 + 1);
}

TEST(ServerTest, SlowStreamsDoNotHoldUpOtherConnections) {
  ServerOptions options;
  options.threads = 1;
  Gate download_gate;
  TestServer server(
      [&](Request& request) {
        if (request.path == "/upload") {
          base::Result<std::string> body = ReadAll(request.body);
          return Response::Text(200, body ? *body : body.error().message());
        }
        if (request.path == "/download") {
          Response response;
          response.header.Set("Content-Type", "text/plain");
          // `piece` lives in the source and counts its calls: the first writes 'a', the second
          // waits for the gate and writes 'b', the third returns 0 and ends the body.
          response.body_source = [&,
                                  piece = 0](std::span<char> out) mutable -> base::Result<size_t> {
            // The first piece goes out at once, the second only when the gate opens.
            if (piece == 1 && !download_gate.Wait()) return base::Fail(base::Error("gate"));
            if (piece == 2) return 0;
            out[0] = piece++ == 0 ? 'a' : 'b';
            return 1;
          };
          return response;
        }
        return Response::Text(200, "quick");
      },
      options);
  // An upload that sends half its body and then stalls, and a download stalled after its first
  // piece, both on the server's only loop.
  int upload = ConnectLoopback(server.port());
  ASSERT_GE(upload, 0);
  std::string head =
      "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Content-Length: 6\r\n\r\nabc";
  SendRaw(upload, head);
  int download = ConnectLoopback(server.port());
  ASSERT_GE(download, 0);
  head = "GET /download HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  SendRaw(download, head);
  std::string received;
  char buffer[4096];
  // A chunk of one byte, the 'a'. Once it is here the download is under way and its next piece
  // depends on the gate, so the requests that follow really compete with a stalled stream.
  while (!received.ends_with("1\r\na\r\n")) {
    long n = RecvSome(download, buffer, sizeof buffer);
    ASSERT_GT(n, 0) << received;
    received.append(buffer, static_cast<size_t>(n));
  }

  auto [good, slowest] = FetchConcurrently(server, 4, 5, "/q", "quick");
  EXPECT_EQ(good, 20);
  EXPECT_LT(slowest, 1s);

  // Completes the 6 bytes announced. The echoed "abcdef" shows that the first half was kept
  // through the stall.
  SendRaw(upload, "def");
  EXPECT_THAT(ReadUntilClosed(upload), ::testing::EndsWith("\r\n\r\nabcdef"));
  CloseSocket(upload);
  download_gate.Open();
  received += ReadUntilClosed(download);
  EXPECT_THAT(received, ::testing::EndsWith("1\r\na\r\n1\r\nb\r\n0\r\n\r\n"));
  CloseSocket(download);
}

// A handler that blocks until `count` requests are in it at once, then answers "together" (or
// "alone" after 20 s); Expect(n) makes it count n as already in.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : count_(count) {}
  // The handler refers to this object, which must therefore outlive the server that runs it.
  Handler handler() {
    return [this](Request&) {
      std::unique_lock lock(mu_);
      ++waiting_;
      arrived_.notify_all();
      // The test is for equality, and nobody counts down on leaving, so a round must bring exactly
      // as many requests as are missing. With a count of 6, Expect(5) lets a single request
      // through, and Expect(0) is needed before a round of six.
      bool together = arrived_.wait_for(lock, 20s, [&] { return waiting_ == count_; });
      return Response::Text(200, together ? "together" : "alone");
    };
  }
  void Expect(int already_in) {
    std::lock_guard lock(mu_);
    waiting_ = already_in;
  }

 private:
  const int count_;
  std::mutex mu_;
  std::condition_variable arrived_;
  int waiting_ = 0;
};

TEST(ServerTest, RunsManyBlockingHandlersAtOnce) {
  ServerOptions options;
  options.threads = 2;
  constexpr int kRequests = 24;
  Rendezvous all(kRequests);
  TestServer server(all.handler(), options);
  // None of the 24 handlers returns before the last has entered, so the server has to run them all
  // at once with only two loops. The clients' 10 s deadline is shorter than the handlers' 20 s, so
  // a stuck round fails there first.
  auto [good, slowest] = FetchConcurrently(server, kRequests, 1, "/", "together");
  EXPECT_EQ(good, kRequests);
}

TEST(ServerTest, ThreadsStartedForBlockingHandlersEndWhenIdle) {
  ServerOptions options;
  options.threads = 1;
  constexpr int kRequests = 6;
  Rendezvous all(kRequests);
  TestServer server(all.handler(), options);
  // One request first, so that the server runs all the threads it keeps.
  all.Expect(kRequests - 1);
  ASSERT_EQ(FetchConcurrently(server, 1, 1, "/", "together").first, 1);
  all.Expect(0);
  int before = ThreadCount();
  // All at once, each blocked until the last arrives, takes a thread each.
  auto [good, slowest] = FetchConcurrently(server, kRequests, 1, "/", "together");
  EXPECT_EQ(good, kRequests);
  // The clients' own threads were joined inside FetchConcurrently, so the ones left over are the
  // server's.
  EXPECT_GT(ThreadCount(), before);
  // Those past the loop's own end after their idle lifetime.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Polls instead of sleeping for a fixed time, so the test ends soon after the threads do and
  // fails only after 30 s.
  while (ThreadCount() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(ThreadCount(), before);
  // And it starts them again.
  all.Expect(0);
  auto [again, slowest_again] = FetchConcurrently(server, kRequests, 1, "/", "together");
  EXPECT_EQ(again, kRequests);
}

TEST(ServerTest, HandlersPastTheThreadCapWaitTheirTurn) {
  ServerOptions options;
  options.threads = 1;
  options.max_handler_threads = 2;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  TestServer server(
      [&](Request&) {
        int now = ++running;
        // Raises `most` to `now` unless another thread has already gone higher. A failed exchange
        // reloads `seen`, so the comparison is repeated against the new value and a lower count
        // never overwrites a higher one.
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Long enough for handlers to overlap. Eight requests, two at a time, take four rounds or
        // about 600 ms, well within each client's deadline.
        std::this_thread::sleep_for(150ms);
        --running;
        return Response::Text(200, "done");
      },
      options);
  auto [good, slowest] = FetchConcurrently(server, 8, 1, "/", "done");
  EXPECT_EQ(good, 8);
  // Two at once, and never more.
  EXPECT_EQ(most, 2);
}

TEST(ServerTest, ClientsTricklingTheirBodiesHoldNoHandlerThreads) {
  ServerOptions options;
  options.threads = 2;
  options.max_handler_threads = 8;
  TestServer server(
      [](Request& request) {
        if (request.method != "POST") return Response::Text(200, "quick");
        base::Result<std::string> body = ReadAll(request.body);
        return Response::Text(200, body ? std::to_string(body->size()) : body.error().message());
      },
      options);
  int before = ThreadCount();
  // Far more clients than handler threads announce a body and send one byte of it.
  std::vector<int> fds;
  std::string head =
      "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1000\r\n\r\nx";
  // If each of these requests took a thread on its header alone, the first 8 would use up the cap
  // and the quick requests below would wait. They get through only if the server holds a handler
  // back while its body is still coming in.
  for (int i = 0; i < 400; ++i) {
    int fd = ConnectLoopback(server.port());
    ASSERT_GE(fd, 0);
    SendRaw(fd, head);
    fds.push_back(fd);
  }
  auto [good, slowest] = FetchConcurrently(server, 4, 5, "/q", "quick");
  EXPECT_EQ(good, 20);
  EXPECT_LT(slowest, 1s);
  EXPECT_LT(ThreadCount() - before, 20);
  // Then they finish, and each is answered.
  std::string rest(999, 'y');
  // All the remainders go out before any answer is read. With the byte sent earlier each body has
  // its 1000 bytes, and the handler answers with that number.
  for (int fd : fds) SendRaw(fd, rest);
  int answered = 0;
  for (int fd : fds) {
    if (ReadUntilClosed(fd).ends_with("\r\n\r\n1000")) ++answered;
    CloseSocket(fd);
  }
  EXPECT_EQ(answered, 400);
}

TEST(ServerTest, IdleKeepAliveConnectionsCostNoThreads) {
  ServerOptions options;
  options.threads = 2;
  TestServer server([](Request&) { return Response::Text(200, "ok"); }, options);
  int before = ThreadCount();
  std::vector<int> fds;
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 300; ++i) {
    int fd = ConnectLoopback(server.port());
    ASSERT_GE(fd, 0);
    SendRaw(fd, request);
    fds.push_back(fd);
  }
  char buffer[1024];
  // An answer on each connection proves that all 300 were accepted and served, so the thread count
  // below is taken while they sit idle and open.
  for (int fd : fds) ASSERT_GT(RecvSome(fd, buffer, sizeof buffer), 0);
  EXPECT_LT(ThreadCount() - before, 20);
  for (int fd : fds) CloseSocket(fd);
}

TEST(ServerTest, ShutdownCutsABlockedHandlerAndServesOthersMeanwhile) {
  ServerOptions options;
  options.threads = 1;
  options.shutdown_timeout = 300ms;
  std::atomic<bool> entered{false};
  std::atomic<bool> saw_cancel{false};
  auto server = std::make_unique<TestServer>(
      [&](Request& request) {
        if (request.path != "/wait") return Response::Text(200, "quick");
        entered = true;
        // A long poll: waits for an event that never comes, until the server gives up on it.
        saw_cancel = !request.context.WaitFor(30s);
        return Response::Text(200, "late");
      },
      options);
  base::Result<ClientResponse> waited = base::Fail(base::Error("not run"));
  std::jthread waiter([&, url = server->Url("/wait")] {
    Client client;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    waited = client.Get(ctx, url);
  });
  while (!entered) std::this_thread::sleep_for(1ms);
  // The only loop has a handler blocked in /wait at this point, and the 2 x 3 = 6 quick requests
  // must still be answered.
  auto [good, slowest] = FetchConcurrently(*server, 2, 3, "/q", "quick");
  EXPECT_EQ(good, 6);
  auto start = std::chrono::steady_clock::now();
  server->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(saw_cancel);
  EXPECT_TRUE(server->status());
  // Joined before `waited` is read, since the other thread writes it.
  waiter.join();
  // Its answer races the cut; if it got out, it closed the connection.
  if (waited) {
    EXPECT_EQ(waited->header.Get("Connection"), "close");
  }
}

TEST(ServerTest, ServesAUnixSocket) {
  testing::TempDir dir;
  std::string path = dir.File("http.sock");
  Server server(Echo);
  ASSERT_TRUE(server.ListenUnix(path));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread serving([&server, ctx = ctx] { (void)server.Serve(ctx); });
  ClientOptions client_options;
  client_options.unix_socket = path;
  Client client(client_options);
  // The client connects to the socket's path; the host in the URL does not choose where it goes.
  auto response = client.Get(base::Context::Background(), "http://unix/over-socket");
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_THAT(response->body, HasSubstr("path=/over-socket"));
  // A client on a Unix socket has no address of its own, and the server reports it as "@".
  EXPECT_THAT(response->body, HasSubstr("from=@"));
  cancel();
  serving.join();
  // The socket's file must be gone once Serve has returned.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ServerTest, ListenErrors) {
  Server server(Echo);
  // Refused because the port is missing; the next one because 99999 is beyond 65535, the highest
  // port.
  EXPECT_FALSE(server.ListenTCP("127.0.0.1"));
  EXPECT_FALSE(server.ListenTCP("127.0.0.1:99999"));
  auto bound = server.ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(bound);
  Server other(Echo);
  // `server` has not begun to serve but already holds the port, since ListenTCP binds it. The
  // second bind must fail, and its message must name the address.
  auto again = other.ListenTCP(*bound);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            fmt::format("listen tcp {}: bind: address already in use", *bound));
  EXPECT_EQ(Server(Echo).Serve(base::Context::Background()).error().message(),
            "http: server has no listener");
}

}  // namespace
}  // namespace pelmor::http
