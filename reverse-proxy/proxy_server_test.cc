/*
 * Runs a plain and a TLS listener on loopback ports and drives them with curl, openssl, Python
 * clients and raw sockets, while Python or Node peers play the apps behind them. A test calls
 * Start with a route table and a fallback, sends its requests, then judges the answer, the log or
 * what the recording app reports having received. Both listeners share one handler, and through it
 * one router, route table and trust object. The files live in one temporary directory, and Start
 * has to come before Get, since it sets the ports. TearDown cancels serving and waits for both
 * listeners before the members go away.
 */
#include "reverse-proxy/proxy_server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/process.h"
#include "base/task_group.h"
#include "reverse-proxy/route_reloader.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/python_peer.h"
#include "testing/recording_app.h"
#include "testing/temp_dir.h"

namespace pelmor::reverseproxy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Port 0 lets the kernel pick a free port, which write_port hands to the test. That function comes
// from testing::kPortFile, which the test puts in front of this text.
constexpr std::string_view kEcho = R"(
import asyncio, websockets
async def echo(ws):
    async for m in ws:
        await ws.send(m)
async def main():
    async with websockets.serve(echo, '127.0.0.1', 0, max_size=None) as server:
        write_port(server.sockets[0].getsockname()[1])
        await asyncio.Future()
asyncio.run(main())
)";

// A WebSocket client through the proxy: a short and a long message, each echoed.
constexpr std::string_view kEchoClient = R"(
import asyncio, ssl, sys, websockets
uri, port, ca = sys.argv[1], int(sys.argv[2]), sys.argv[3]
async def main():
    kw = {}
    if uri.startswith('wss'):
        kw['ssl'] = ssl.create_default_context(cafile=ca)
        kw['server_hostname'] = 'echo.example'
    async with websockets.connect(uri, host='127.0.0.1', port=port, max_size=None, **kw) as ws:
        for m in ['one', 'x' * 300000, 'two']:
            await ws.send(m)
            r = await ws.recv()
            assert r == m, len(r)
    print('echoed')
asyncio.run(main())
)";

// What one curl run came to. `status` stays 0 when no HTTP answer arrived, because curl then
// prints 000; `error` is its standard error, which -sS keeps for real failures.
struct Curl {
  int status = 0;
  std::string body;
  std::string error;
};

class ProxyPeerTest : public ::testing::Test {
 protected:
  // The recorder starts here, ahead of Start, because Routes() and Fallback() write its port into
  // the table and the URL.
  void SetUp() override {
    if (!testing::PythonPeer::Available() || ::access("/usr/bin/curl", X_OK) != 0 ||
        ::access("/usr/bin/openssl", X_OK) != 0) {
      PELMOR_SKIP_WITHOUT_PEER("python3, curl and openssl are needed");
    }
    auto recorder = testing::PythonPeer::Start(testing::RecordingApp());
    ASSERT_TRUE(recorder) << recorder.error().message();
    recorder_ = *std::move(recorder);
  }

  // `cancel_` is still empty when a test was skipped or stopped before Start got as far as
  // serving. The wait has to follow the cancel, and keeps the tasks from using `plain_` and `tls_`
  // after they are destroyed.
  void TearDown() override {
    if (cancel_) cancel_();
    serving_.Wait();
  }

  // Starts both listeners with `routes` as the table and `fallback` (a URL or "").
  void Start(std::string_view routes, std::string fallback, bool with_pair = true) {
    // An empty `routes` leaves routes.json absent, and `with_pair` false leaves cert.pem and
    // key.pem absent, so a test can begin without a table or without a certificate.
    if (!routes.empty()) dir_.WriteFile("routes.json", routes);
    if (with_pair) {
      MakePair("pair");
      Install("pair", "cert", 900);
      Install("pair", "key", 900);
    }
    // Built in order of need: the router's lambda reads `reloader_` and the router is given
    // `*trust_`, while the TLS server is given `certs_`. The members are declared in a matching
    // order, so destruction takes the servers first and the reloaders after them.
    reloader_ = std::make_unique<RouteReloader>(dir_.Path("routes.json"), logs_.log());
    certs_ =
        std::make_unique<CertReloader>(dir_.Path("cert.pem"), dir_.Path("key.pem"), logs_.log());
    trust_ = std::make_unique<ForwardTrust>(logs_.log());
    std::optional<http::Url> fallback_url;
    // The parse result is dereferenced unchecked, so a `fallback` that isn't empty has to be a
    // valid URL.
    if (!fallback.empty()) fallback_url = *http::ParseUrl(fallback);
    // The last argument plays the gate: it refuses whatever it is asked about, so a 403 with
    // "gated" shows that the router consulted it. The table is fetched through a lambda, not
    // copied once, so a reload can take effect while serving.
    router_ =
        std::make_unique<Router>([this] { return reloader_->current(); }, fallback_url, *trust_,
                                 [](http::Request&, const Route&, bool) {
                                   return std::optional<http::Response>(http::Error("gated", 403));
                                 });
    auto handler = [this](http::Request& request, bool tls) {
      return router_->ServeHTTP(request, tls);
    };
    ProxyServerOptions options;
    // Short enough that the silent connection test ends quickly, and well above the 400 ms that it
    // demands as a minimum.
    options.read_header_timeout = std::chrono::milliseconds(500);
    plain_ = std::make_unique<ProxyServer>(handler, nullptr, logs_.log(), options);
    tls_ = std::make_unique<ProxyServer>(handler, certs_.get(), logs_.log(), options);
    // Listening comes before the serving tasks start, so the ports are known and a client may
    // connect at once; the kernel queues it until Serve accepts.
    auto plain = plain_->Listen("127.0.0.1:0");
    auto tls = tls_->Listen("127.0.0.1:0");
    ASSERT_TRUE(plain && tls);
    plain_port_ = std::stoi(plain->substr(plain->rfind(':') + 1));
    tls_port_ = std::stoi(tls->substr(tls->rfind(':') + 1));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The init-capture gives each task its own copy of the context, and is needed where the
    // language doesn't let a lambda capture a structured binding by its bare name. Serve has to
    // return true after the cancel, or the test fails during TearDown.
    serving_.Go([this, ctx = ctx] { EXPECT_TRUE(plain_->Serve(ctx)); });
    serving_.Go([this, ctx = ctx] { EXPECT_TRUE(tls_->Serve(ctx)); });
  }

  // A self-signed pair under `name`.crt/.key for the test's names, then copied into place.
  void MakePair(std::string_view name) {
    // -nodes leaves the key unencrypted, so it loads without a passphrase. The common name is what
    // Handshake reads to tell one pair from another, while host checks go by the alternative
    // names, which are the same in each pair. Being self-signed, a certificate also serves as its
    // own CA file.
    auto made = base::RunChecked(
        base::Context::Background(),
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", dir_.Path(fmt::format("{}.key", name)), "-out",
         dir_.Path(fmt::format("{}.crt", name)), "-days", "1", "-subj", fmt::format("/CN={}", name),
         "-addext",
         "subjectAltName=DNS:photos.example,DNS:echo.example,DNS:other.example,DNS:node.example"});
    ASSERT_TRUE(made) << made.error().message();
  }

  // Copies one half of a pair at a time, so that a test can leave a certificate beside a key that
  // doesn't belong to it. `what` is "cert" or, for anything else, the key: ("first", "cert", 1000)
  // puts first.crt in cert.pem.
  void Install(std::string_view name, std::string_view what, int second) {
    std::string file = what == "cert" ? "cert.pem" : "key.pem";
    dir_.WriteFile(file, dir_.ReadFile(fmt::format("{}.{}", name, what == "cert" ? "crt" : "key")));
    std::string to = dir_.Path(file);
    // Access and modification time, in seconds since the epoch. Setting them by hand makes two
    // installs differ in time even when they happen within the same clock tick.
    struct timeval times[2] = {{second, 0}, {second, 0}};
    ASSERT_EQ(::utimes(to.c_str(), times), 0);
  }

  // Three kinds of app: photos forwards under /base, mqtt has a port but no HTTP route, and files
  // sits behind a gate. Doubled braces are literal ones to fmt, {0} is the recorder's port and {1}
  // is `extra`, which follows the last app and so has to begin with a comma.
  std::string Routes(std::string_view extra = "") const {
    return fmt::format(
        R"({{"apps":[{{"name":"photos","hosts":["photos.example"],"address":"127.0.0.1","routes":[{{"listen":"name","to":"http://:{0}/base"}}]}},
{{"name":"mqtt","hosts":["mqtt.example"],"address":"127.0.0.1","ports":[1883]}},
{{"name":"files","hosts":["files.example"],"address":"127.0.0.1","gate":"/run/gate/files","routes":[{{"listen":"name","to":"http://:{0}"}}]}}{1}]}})",
        recorder_->port(), extra);
  }

  // The recorder again, under another authority than the apps', as the dashboard is.
  std::string Fallback() const { return fmt::format("http://localhost:{}", recorder_->port()); }

  // curl against the plain (or TLS) listener with `args` before the URL.
  Curl Get(std::string_view host, std::string_view path, std::vector<std::string> args = {},
           bool tls = false) {
    int port = tls ? tls_port_ : plain_port_;
    // The body goes to a file and -w prints the status code, so standard output holds nothing but
    // the number that atoi reads below.
    std::vector<std::string> argv = {
        "curl", "-sS", "--max-time", "20", "-o", dir_.Path("body"), "-w", "%{http_code}"};
    if (tls) {
      // --resolve points the name at loopback while the URL keeps it, so curl sends it in the
      // handshake and checks the certificate against it. Plain HTTP needs no such check, so there
      // the URL names loopback and a Host field carries the name.
      argv.insert(argv.end(), {"--cacert", dir_.Path("cert.pem"), "--resolve",
                               fmt::format("{}:{}:127.0.0.1", host, port)});
    } else {
      argv.insert(argv.end(), {"-H", fmt::format("Host: {}", host)});
    }
    // The caller's arguments come after the defaults, so a single-valued option given again, such
    // as --cacert, overrides the one above.
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(tls ? fmt::format("https://{}:{}{}", host, port, path)
                       : fmt::format("http://127.0.0.1:{}{}", port, path));
    ::unlink(dir_.Path("body").c_str());
    base::RunOptions options;
    // Error text mixed into the output could hide the status code from atoi.
    options.output = base::OutputMode::kSeparate;
    base::RunResult run = base::Run(base::Context::Background(), argv, options);
    Curl curl;
    curl.status = std::atoi(run.output.c_str());
    curl.error = run.error_output;
    // The previous file was unlinked before the run, so an answer that writes no body leaves this
    // empty instead of showing an earlier one.
    if (::access(dir_.Path("body").c_str(), R_OK) == 0) curl.body = dir_.ReadFile("body");
    return curl;
  }

  // Declared first and so destroyed last, because the reloaders and servers below hold paths in
  // this directory and the log.
  testing::TempDir dir_;
  testing::LogCapture logs_;
  std::unique_ptr<testing::PythonPeer> recorder_;
  std::unique_ptr<RouteReloader> reloader_;
  std::unique_ptr<CertReloader> certs_;
  std::unique_ptr<ForwardTrust> trust_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<ProxyServer> plain_, tls_;
  int plain_port_ = 0, tls_port_ = 0;
  // Empty until Start has both listeners bound.
  base::CancelFunc cancel_;
  base::TaskGroup serving_;
};

TEST_F(ProxyPeerTest, RoutesByHostKeepsHostAndDropsClientForwarding) {
  Start(Routes(), Fallback());
  // The table says photos.example, so the match has to ignore case, the trailing dot and the port,
  // yet the app must receive the Host as typed. The path /a/b is joined to the route's /base, and
  // the query stays.
  Curl app = Get("Photos.Example.:80", "/a/b?x=1",
                 {"-H", "X-Forwarded-For: 6.6.6.6", "-H", "Forwarded: for=6.6.6.6", "-H",
                  "X-Forwarded-Proto: gopher", "-H", "X-Forwarded-Host: evil"});
  EXPECT_EQ(app.status, 200) << app.error;
  EXPECT_THAT(app.body, HasSubstr(R"("path": "/base/a/b?x=1")"));
  EXPECT_THAT(app.body, HasSubstr(R"(["Host", "Photos.Example.:80"])"));
  // The quotes around each name make the search look for a whole JSON string, not for a part of a
  // longer field name.
  for (std::string_view gone :
       {"X-Forwarded-For", "Forwarded", "X-Forwarded-Proto", "X-Forwarded-Host"}) {
    EXPECT_THAT(app.body, Not(HasSubstr(fmt::format("\"{}\"", gone)))) << gone;
  }

  // The fallback learns the scheme the browser used; an app over TLS does not.
  Curl dash = Get("unlisted.example", "/home");
  EXPECT_THAT(dash.body, HasSubstr(R"(["X-Forwarded-Proto", "http"])"));
  // other.example is in no app's host list, so it reaches the fallback, and unlike
  // unlisted.example it is among the certificate's names, which curl needs over TLS.
  Curl dash_tls = Get("other.example", "/home", {}, true);
  EXPECT_EQ(dash_tls.status, 200) << dash_tls.error;
  EXPECT_THAT(dash_tls.body, HasSubstr(R"(["X-Forwarded-Proto", "https"])"));
  // Neither the client's false "http" nor the true "https" may reach the app.
  Curl app_tls = Get("photos.example", "/", {"-H", "X-Forwarded-Proto: http"}, true);
  EXPECT_EQ(app_tls.status, 200) << app_tls.error;
  EXPECT_THAT(app_tls.body, Not(HasSubstr("X-Forwarded-Proto")));

  // An app that accepts forwarded addresses sees the proxy's view of the client, alone.
  trust_->set("photos", true);
  Curl trusted = Get("photos.example", "/", {"-H", "X-Forwarded-For: 6.6.6.6"});
  EXPECT_THAT(trusted.body, HasSubstr(R"(["X-Forwarded-For", "127.0.0.1"])"));
}

TEST_F(ProxyPeerTest, AnswersOfTheProxyItself) {
  Start(Routes(), Fallback());
  struct Case {
    std::string_view host, path;
    int status;
    std::string_view body;  // a part of it
  };
  // /healthz belongs to the proxy only where no app claims the host: on photos.example it travels
  // on as /base/healthz. Likewise /gate/check is refused on the fallback, while /gate alone
  // passes. The health line lists the apps by name, not in the table's order.
  const Case kCases[] = {
      {"mqtt.example", "/", 501, "mqtt does not answer HTTP; reach it on its own port\n"},
      {"files.example", "/", 403, "gated\n"},
      {"unlisted.example", "/healthz", 200,
       "ok: reverse proxy up, 3 app(s) routed: files mqtt "
       "photos\n"},
      {"photos.example", "/healthz", 200, R"("path": "/base/healthz")"},
      {"unlisted.example", "/gate/check", 404, "404 page not found\n"},
      {"unlisted.example", "/gate", 200, R"("path": "/gate")"},
  };
  for (const Case& c : kCases) {
    Curl got = Get(c.host, c.path);
    EXPECT_EQ(got.status, c.status) << c.host << c.path << got.error;
    EXPECT_THAT(got.body, HasSubstr(c.body)) << c.host << c.path;
  }
}

TEST_F(ProxyPeerTest, WithoutFallbackOrTableOnlyHealthAnswers) {
  // With no table, photos.example is a host like any other, so the proxy answers its /healthz
  // itself. The bodies are compared whole, since no app could have added to them.
  Start("", "");
  Curl health = Get("photos.example", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok: reverse proxy up, no apps routed\n");
  Curl other = Get("photos.example", "/");
  EXPECT_EQ(other.status, 503);
  EXPECT_EQ(other.body, "nothing answers at this name on this machine\n");
}

TEST_F(ProxyPeerTest, BodiesStreamBothWaysWithoutALimit) {
  Start(Routes(), Fallback());
  // 24 MiB, or 25165824 bytes.
  constexpr int kBytes = 24 << 20;
  std::string big(kBytes, 'y');
  dir_.WriteFile("upload", big);
  // A declared length and a chunked body, both past the 10 MiB that caps other servers here.
  Curl sized = Get("photos.example", "/up", {"--data-binary", "@" + dir_.Path("upload")});
  EXPECT_THAT(sized.body, HasSubstr(fmt::format("\"body\": {}", kBytes))) << sized.error;
  Curl chunked =
      Get("photos.example", "/up",
          {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + dir_.Path("upload")});
  EXPECT_THAT(chunked.body, HasSubstr(fmt::format("\"body\": {}", kBytes))) << chunked.error;
  // Rewriting drops the client's own Transfer-Encoding, so the field seen here was written anew by
  // the proxy for its hop to the app.
  EXPECT_THAT(chunked.body, HasSubstr(R"(["Transfer-Encoding", "chunked"])"));
  // A body without a length, ended by the app's close, reaches the client whole.
  for (bool tls : {false, true}) {
    // No app lists other.example, so the download comes from the fallback's recorder, over a name
    // that the certificate covers.
    Curl down = Get("other.example", fmt::format("/download/{}", kBytes), {}, tls);
    EXPECT_EQ(down.status, 200) << down.error;
    EXPECT_EQ(down.body.size(), static_cast<size_t>(kBytes)) << tls;
  }
}

TEST_F(ProxyPeerTest, EveryBodyIsFramedOnce) {
  Start(Routes(), Fallback());
  dir_.WriteFile("upload", std::string(100000, 'y'));
  // A row gives curl's arguments and how many Content-Length and Transfer-Encoding fields must
  // arrive. A body needs exactly one of the two: with both, or one twice, the app could misjudge
  // where it ends.
  struct Case {
    std::string_view what;
    std::vector<std::string> args;
    int lengths, chunked;  // the framing fields the app got
  };
  // An explicit length of 0 still has to arrive as one field, while a GET without a body carries
  // neither.
  const Case kCases[] = {
      {"a declared length", {"--data-binary", "@" + dir_.Path("upload")}, 1, 0},
      {"chunks",
       {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + dir_.Path("upload")},
       0,
       1},
      {"an empty body", {"-X", "POST", "-H", "Content-Length: 0"}, 1, 0},
      {"no body", {}, 0, 0},
  };
  // Counts each place where `key` occurs. The keys used below include the opening bracket and the
  // comma, so they match a field's name and not a value.
  auto count = [](const std::string& body, std::string_view key) {
    int n = 0;
    for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) ++n;
    return n;
  };
  for (const Case& c : kCases) {
    Curl got = Get("photos.example", "/up", c.args);
    EXPECT_EQ(got.status, 200) << c.what << got.error;
    EXPECT_EQ(count(got.body, R"(["Content-Length", )"), c.lengths) << c.what << got.body;
    EXPECT_EQ(count(got.body, R"(["Transfer-Encoding", )"), c.chunked) << c.what << got.body;
  }
}

// Node's own HTTP server as an app, strict about framing as llhttp is: it answers with the
// length of the body it read. Started by a python3 relay that hands on its port and ends it
// with itself (node leaves when its standard input closes).
constexpr std::string_view kNodeApp = R"(
import subprocess, sys
js = """
const http = require('http');
const server = http.createServer((req, res) => {
  let n = 0;
  req.on('data', (d) => { n += d.length; });
  req.on('end', () => { res.end(req.method + ' ' + n + '\\n'); });
});
server.listen(0, '127.0.0.1', () => { console.log(server.address().port); });
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
"""
node = subprocess.Popen(['node', '-e', js], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
write_port(int(node.stdout.readline()))
node.wait()
)";

TEST_F(ProxyPeerTest, NodeTakesForwardedBodies) {
  if (::access("/usr/bin/node", X_OK) != 0) PELMOR_SKIP_WITHOUT_PEER("nodejs is needed");
  // The relay reads the port from node's first line of output and passes it to write_port, hence
  // kPortFile in front here too.
  auto node = testing::PythonPeer::Start(std::string(testing::kPortFile) + std::string(kNodeApp));
  ASSERT_TRUE(node) << node.error().message();
  Start(
      fmt::format(
          R"({{"apps":[{{"name":"node","hosts":["node.example"],"address":"127.0.0.1","routes":[{{"listen":"name","to":"http://:{}"}}]}}]}})",
          (*node)->port()),
      Fallback());
  dir_.WriteFile("upload", std::string(300000, 'n'));
  // Node answers with the method and the bytes it read, so a body cut short, or chunk framing
  // mistaken for content, would change the number. Both listeners are tried, since the client's
  // side differs while the hop to Node stays plain HTTP.
  for (bool tls : {false, true}) {
    Curl sized = Get("node.example", "/", {"--data-binary", "@" + dir_.Path("upload")}, tls);
    EXPECT_EQ(sized.status, 200) << sized.body << sized.error;
    EXPECT_EQ(sized.body, "POST 300000\n");
    Curl chunked =
        Get("node.example", "/",
            {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + dir_.Path("upload")}, tls);
    EXPECT_EQ(chunked.status, 200) << chunked.body << chunked.error;
    EXPECT_EQ(chunked.body, "POST 300000\n");
    // A request without a body has to reach Node as one that ends with its header, or its 'end'
    // event would wait for more.
    Curl plain = Get("node.example", "/", {}, tls);
    EXPECT_EQ(plain.body, "GET 0\n");
  }
}

TEST_F(ProxyPeerTest, WebSocketPassesThroughPlainAndTls) {
  auto echo = testing::PythonPeer::Start(std::string(testing::kPortFile) + std::string(kEcho));
  // A failed start counts as a reason to skip only when the module can't be imported; with it
  // present, the assertion below reports the failure.
  if (!echo &&
      base::Run(base::Context::Background(), {"/usr/bin/python3", "-c", "import websockets"})
              .ok() == false) {
    PELMOR_SKIP_WITHOUT_PEER("python3-websockets is needed");
  }
  ASSERT_TRUE(echo) << echo.error().message();
  Start(
      fmt::format(
          R"({{"apps":[{{"name":"echo","hosts":["echo.example"],"address":"127.0.0.1","routes":[{{"listen":"name","to":"http://:{}"}}]}}]}})",
          (*echo)->port()),
      Fallback());
  for (bool tls : {false, true}) {
    std::string uri = tls ? fmt::format("wss://echo.example:{}/socket", tls_port_)
                          : fmt::format("ws://echo.example:{}/socket", plain_port_);
    auto run =
        base::RunChecked(base::Context::Background(),
                         {"/usr/bin/python3", "-c", std::string(kEchoClient), uri,
                          std::to_string(tls ? tls_port_ : plain_port_), dir_.Path("cert.pem")});
    ASSERT_TRUE(run) << run.error().message();
    // The client prints this only after all three messages came back equal, so frames passed in
    // both directions after the upgrade.
    EXPECT_EQ(*run, "echoed\n");
  }
}

TEST_F(ProxyPeerTest, UpstreamConnectionsAreReused) {
  Start(Routes(), Fallback());
  // Takes the text after the 8 characters of the key up to the next comma: from `"peer": 51234, `
  // it returns "51234".
  auto peer = [](const std::string& body) {
    size_t at = body.find("\"peer\": ");
    return at == std::string::npos ? std::string("none")
                                   : body.substr(at + 8, body.find(',', at) - at - 8);
  };
  std::string first = peer(Get("photos.example", "/one").body);
  // Each Get is a new curl process with a new connection to the proxy, so an unchanged peer means
  // that the proxy kept its own connection to the app between clients.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(peer(Get("photos.example", "/again").body), first) << i;
  // Without this, four answers lacking the key would compare equal as "none" and pass.
  EXPECT_NE(first, "none");
}

TEST_F(ProxyPeerTest, UnreachableUpstreamGets502AndOneLine) {
  // The route's URL names no host, and the expected log line shows the app's address filled in.
  // The text isn't passed through fmt, so its braces are single.
  Start(
      R"({"apps":[{"name":"gone","hosts":["gone.example"],"address":"127.0.0.1","routes":[{"listen":"name","to":"http://:1"}]}]})",
      Fallback());
  Curl got = Get("gone.example", "/");
  EXPECT_EQ(got.status, 502);
  // ElementsAre also demands that nothing else was logged.
  EXPECT_THAT(logs_.Lines(),
              ::testing::ElementsAre("http: proxy error: dial tcp 127.0.0.1:1: connect: "
                                     "connection refused"));
}

// openssl s_client's verdict on a handshake with the TLS listener: the served certificate's
// subject, or "failed".
std::string Handshake(int port, const std::string& ca, const std::string& alpn = "http/1.1") {
  base::RunOptions options;
  // s_client ends its session on a line that starts with Q; the handshake is over by then.
  options.input = "Q\n";
  // -verify_return_error turns a certificate that `ca` doesn't vouch for into a failed handshake,
  // where s_client would otherwise carry on.
  base::RunResult run = base::Run(
      base::Context::Background(),
      {"openssl", "s_client", "-connect", fmt::format("127.0.0.1:{}", port), "-servername",
       "photos.example", "-CAfile", ca, "-verify_return_error", "-alpn", alpn},
      options);
  if (!run.ok()) return "failed";
  if (run.output.find("ALPN protocol: http/1.1") == std::string::npos) return "no http/1.1";
  // The rest of the line is returned as openssl prints it, spacing included, and callers compare
  // it whole.
  size_t at = run.output.find("subject=");
  return at == std::string::npos ? "no subject"
                                 : run.output.substr(at, run.output.find('\n', at) - at);
}

TEST_F(ProxyPeerTest, PairLoadsWhenItAppearsAndKeepsTheLastGood) {
  Start(Routes(), Fallback(), false);
  // No pair yet: handshakes fail, plain HTTP serves.
  EXPECT_EQ(Handshake(tls_port_, dir_.Path("none")), "failed");
  EXPECT_EQ(Get("photos.example", "/").status, 200);
  EXPECT_FALSE(certs_->held());

  // These files carry their own names, so the proxy's pair is still absent until the installs
  // below.
  MakePair("first");
  MakePair("second");
  Install("first", "cert", 1000);
  Install("first", "key", 1000);
  EXPECT_EQ(Handshake(tls_port_, dir_.Path("first.crt")), "subject=CN = first");
  // The handshake above loaded the pair, with no restart and no call from the test.
  EXPECT_TRUE(certs_->held());
  // HTTP/1.1 is the one protocol spoken: a client that offers only h2 is refused.
  EXPECT_EQ(Handshake(tls_port_, dir_.Path("first.crt"), "h2"), "failed");

  // A mismatched key: every handshake keeps the held pair; the failure logs once.
  Install("second", "key", 1001);
  EXPECT_EQ(Handshake(tls_port_, dir_.Path("first.crt")), "subject=CN = first");
  EXPECT_EQ(Handshake(tls_port_, dir_.Path("first.crt")), "subject=CN = first");
  EXPECT_EQ(Get("photos.example", "/", {"--cacert", dir_.Path("first.crt")}, true).status, 200);
  std::vector<std::string> lines = logs_.Lines();
  // Counts this message among whatever else was logged. Three handshakes ran against the
  // mismatched files, two by openssl and one by curl, so a line for each would give 3.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "reverse-proxy: cert reload failed, keeping the current cert: tls: "
                       "private key does not match public key"),
            1);

  // The rotated pair whole: the next handshake serves it without a restart.
  Install("second", "cert", 1002);
  // key.pem has held the second key since the step before, so this certificate completes the pair.
  EXPECT_EQ(Handshake(tls_port_, dir_.Path("second.crt")), "subject=CN = second");
}

TEST_F(ProxyPeerTest, HeaderTimeOutClosesASilentConnection) {
  Start(Routes(), Fallback());
  auto connect = [](int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    return fd;
  };
  // Half a header on the plain listener; on the TLS listener no handshake at all, begun while
  // the first waits, so that the two clocks run at once.
  int plain = connect(plain_port_);
  // 16 bytes of request line and 22 of Host make 38, and the blank line that would end the header
  // is left out.
  ASSERT_GT(::write(plain, "GET / HTTP/1.1\r\nHost: photos.example\r\n", 38), 0);
  auto start = std::chrono::steady_clock::now();
  int tls = connect(tls_port_);
  for (int fd : {plain, tls}) {
    pollfd wait{fd, POLLIN, 0};
    // poll reports a closed connection as readable too; ten seconds is only the bound for a proxy
    // that never closes.
    ASSERT_EQ(::poll(&wait, 1, 10000), 1);
    char byte;
    // 0 is an orderly close and -1 a reset, and both count. A byte read would mean that the proxy
    // had sent something first.
    EXPECT_LE(::read(fd, &byte, 1), 0) << "closed without an answer";
    // The limit is 500 ms, but `start` is taken after the plain connection was opened, so the
    // bound leaves some slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    ::close(fd);
  }
}

}  // namespace
}  // namespace pelmor::reverseproxy
