/*
 * Exercises Client against an in-process server, a port with no listener and an openssl peer.
 * Routes gives the fixed answers for the plain cases, while Holding blocks a handler so that only
 * a deadline or a cancel can end the request early. The tests compare whole error messages where
 * the client writes the text, and only a part where it comes from curl or its TLS library.
 */
#include "base/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/http/test_support.h"
#include "base/listener.h"
#include "testing/peer.h"

namespace pelmor::http {
namespace {

using ::testing::HasSubstr;
using testing::TestServer;
using namespace std::chrono_literals;

// A handler that holds its request until the test lets it go, so no test leaves it running.
class Holding {
 public:
  // The handler waits on a context of its own, separate from the one the client is given;
  // cancelling it is what lets Hold return.
  Holding() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    release_ctx_ = ctx;
    release_ = cancel;
  }
  ~Holding() { release_(); }
  Response Hold() {
    // The 10s is only a ceiling, for a test that never releases the handler.
    release_ctx_.WaitFor(10s);
    return Response::Text(200, "late");
  }
  void Release() { release_(); }

 private:
  base::Context release_ctx_ = base::Context::Background();
  base::CancelFunc release_;
};

Response Routes(Request& request) {
  if (request.path == "/missing") return Error("gone", 404);
  if (request.path == "/teapot") {
    Response response = Response::Text(418, "short and stout");
    response.header.Set("X-Kind", "pot");
    return response;
  }
  // Joins method, Content-Type, X-Token and body with single spaces. A missing field leaves its
  // place empty, so it shows as two spaces in a row.
  if (request.path == "/echo") {
    base::Result<std::string> body = ReadAll(request.body);
    return Response::Text(200, request.method + " " + request.header.Get("Content-Type") + " " +
                                   request.header.Get("X-Token") + " " + (body ? *body : "?"));
  }
  if (request.path == "/a") return Redirect(request, "/b", 302);
  if (request.path == "/b") return Response::Text(200, "at b");
  // Each answer points to the next number, so this chain never ends by itself: i=0 leads to i=1,
  // and so on.
  if (request.path == "/loop") {
    int i = std::atoi(request.Query().Get("i").c_str());
    return Redirect(request, fmt::format("/loop?i={}", i + 1), 302);
  }
  if (request.path.starts_with("/size/")) {
    // The 6 skips "/size/", so "/size/1000" answers with 1000 letters.
    return Response::Text(200, std::string(std::stoul(request.path.substr(6)), 'x'));
  }
  return NotFound();
}

TEST(ClientTest, GetAndPostWithStatusTextAndHeaders) {
  TestServer server(Routes);
  Client client;
  auto ctx = base::Context::Background();

  auto missing = client.Get(ctx, server.Url("/missing"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->status_code, 404);
  EXPECT_EQ(missing->status, "404 Not Found");
  EXPECT_EQ(missing->body, "gone\n");
  EXPECT_EQ(missing->header.Get("x-content-type-options"), "nosniff");

  auto teapot = client.Get(ctx, server.Url("/teapot"));
  ASSERT_TRUE(teapot);
  EXPECT_EQ(teapot->status, "418 I'm a teapot");
  EXPECT_EQ(teapot->header.Get("X-Kind"), "pot");

  ClientRequest put;
  put.method = "PUT";
  put.url = server.Url("/echo");
  put.header.Set("X-Token", "t1");
  put.header.Set("Content-Type", "text/x-test");
  put.body = "payload";
  auto echoed = client.Do(ctx, put);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, "PUT text/x-test t1 payload");

  auto posted = client.Post(ctx, server.Url("/echo"), "application/json", "{}");
  ASSERT_TRUE(posted);
  // The two spaces enclose the empty X-Token.
  EXPECT_EQ(posted->body, "POST application/json  {}");

  ClientRequest chunked;
  chunked.method = "POST";
  chunked.url = server.Url("/echo");
  // content_length keeps its default of -1, so this body goes out chunked.
  chunked.body_source = StringSource("streamed");
  auto streamed = client.Do(ctx, chunked);
  ASSERT_TRUE(streamed);
  // Three spaces: both fields are empty, which also shows that curl added no form Content-Type.
  EXPECT_EQ(streamed->body, "POST   streamed");
}

TEST(ClientTest, FollowsRedirectsAndStopsAfterTen) {
  // Atomic, so the count holds whichever threads run the handler.
  std::atomic<int> loops{0};
  TestServer server([&](Request& request) {
    if (request.path == "/loop") ++loops;
    return Routes(request);
  });
  Client client;
  auto followed = client.Get(base::Context::Background(), server.Url("/a"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->body, "at b");
  EXPECT_EQ(followed->url, server.Url("/b"));

  auto loop = client.Get(base::Context::Background(), server.Url("/loop?i=0"));
  ASSERT_FALSE(loop);
  // Go: Get "/loop?i=10": stopped after 10 redirects, after ten requests.
  EXPECT_EQ(loop.error().message(), "Get \"/loop?i=10\": stopped after 10 redirects");
  // One first request plus nine followed redirects, i=0 to i=9. The tenth answer names i=10, which
  // is never requested.
  EXPECT_EQ(loops, 10);
}

TEST(ClientTest, DeadlineEndsTheTransferPromptly) {
  Holding holding;
  TestServer server([&](Request&) { return holding.Hold(); });
  Client client;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto response = client.Get(ctx, server.Url("/slow"));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().Is(base::kErrDeadlineExceeded));
  EXPECT_EQ(response.error().message(),
            "Get \"" + server.Url("/slow") + "\": context deadline exceeded");
  // Leaves 500ms of slack after the deadline, yet stays below both the 10s hold and the 1000ms
  // that one poll in Client::Do may wait.
  EXPECT_LT(elapsed, 700ms);
  // Locals die in reverse order, so the server goes before `holding`. Without this call the
  // handler could still be waiting while the server is destroyed.
  holding.Release();
}

TEST(ClientTest, CancellationEndsTheTransferPromptly) {
  Holding holding;
  TestServer server([&](Request&) { return holding.Hold(); });
  Client client;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // A jthread joins when it goes out of scope, so the test cannot end with this thread still
  // running.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto response = client.Get(ctx, server.Url("/slow"));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().Is(base::kErrCanceled));
  EXPECT_LT(elapsed, 700ms);
  // The context is already canceled, so Do fails before it borrows a handle.
  auto already = client.Get(ctx, server.Url("/slow"));
  ASSERT_FALSE(already);
  EXPECT_EQ(already.error().message(), "Get \"" + server.Url("/slow") + "\": context canceled");
  holding.Release();
}

TEST(ClientTest, RefusesABodyOverTheCap) {
  TestServer server(Routes);
  ClientOptions options;
  options.max_body_bytes = 1000;
  Client client(options);
  // The client compares with "greater than": 1000 bytes against a cap of 1000 pass, 1001 do not.
  auto exact = client.Get(base::Context::Background(), server.Url("/size/1000"));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->body.size(), 1000u);
  auto over = client.Get(base::Context::Background(), server.Url("/size/1001"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "Get \"" + server.Url("/size/1001") + "\": http: response body larger than 1000 bytes");
}

TEST(ClientTest, HttpsOnlyRefusesPlainUrls) {
  ClientOptions options;
  options.https_only = true;
  Client client(options);
  // Nothing has to listen on this port, because the scheme is refused before any connection is
  // made.
  auto response = client.Get(base::Context::Background(), "http://127.0.0.1:1/x");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(),
            "Get \"http://127.0.0.1:1/x\": refusing http URL: the client accepts https only");
  // A default client, so https_only plays no part here: the text has no scheme and fails to parse.
  EXPECT_FALSE(Client().Get(base::Context::Background(), "not a url"));
}

TEST(ClientTest, ConnectionRefused) {
  auto response = Client().Get(base::Context::Background(), "http://127.0.0.1:1/");
  ASSERT_FALSE(response);
  // Only the prefix is checked, since the cause after it is curl's own wording.
  EXPECT_THAT(response.error().message(), ::testing::StartsWith("Get \"http://127.0.0.1:1/\": "));
}

// A loopback port that was free a moment ago, for a peer that cannot report its own.
int FreePort() {
  base::Result<base::Listener> listener = base::Listener::ListenTcp("127.0.0.1:0");
  if (!listener) return 0;
  const std::string& address = listener->Address();
  return std::stoi(address.substr(address.rfind(':') + 1));
}

TEST(ClientTest, VerifiesTlsAgainstTheCaFile) {
  if (!testing::HaveProgram("openssl")) PELMOR_SKIP_WITHOUT_PEER("openssl is not installed");
  testing::TempDir dir;
  std::string cert = dir.File("cert.pem");
  std::string key = dir.File("key.pem");
  // Makes a self-signed certificate with an unencrypted key. The address is in subjectAltName
  // because the URL names the host by IP, and that is where verification looks for it.
  testing::ProgramResult made = testing::RunProgram(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
       "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  int port = FreePort();
  testing::BackgroundProgram peer({"openssl", "s_server", "-quiet", "-accept",
                                   fmt::format("127.0.0.1:{}", port), "-cert", cert, "-key", key,
                                   "-www"});
  std::string url = fmt::format("https://127.0.0.1:{}/", port);

  ClientOptions trusted;
  // Being self-signed, the certificate serves as its own trust anchor.
  trusted.ca_file = cert;
  trusted.https_only = true;
  base::Result<ClientResponse> response = base::Fail(base::Error("not tried"));
  // s_server needs a moment to listen.
  for (int attempt = 0; attempt < 100; ++attempt) {
    response = Client(trusted).Get(base::Context::Background(), url);
    // "onnect" matches both "Connection" and "connect". Only such failures are retried, with at
    // most 100 sleeps of 50ms, or 5s; any other error ends the loop and shows up in the assertion
    // below.
    if (response || response.error().message().find("onnect") == std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status_code, 200);

  // Same peer, but without ca_file: the system's roots do not include this certificate, so the
  // handshake must fail.
  auto untrusted = Client().Get(base::Context::Background(), url);
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().message(), HasSubstr("certificate"));
}

}  // namespace
}  // namespace pelmor::http
