/*
 * Runs SendWish against a small Python HTTP server started for each test. The server takes a free
 * port and publishes it through a file; SetUp waits for that file and builds base_ from it. Each
 * request is appended to a log that the tests can read back. The server runs on its own thread
 * until stop_ is called, so TearDown must call it before the members are destroyed.
 */
#include "agent/cloud/wish.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/poll.h"
#include "base/process.h"
#include "base/strings.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::cloud {
namespace {

using namespace std::chrono_literals;

// The wish counter: logs every request as one JSON line and answers by the first path segment.
constexpr std::string_view kCounter = R"(
import http.server, json, sys
log, portfile = sys.argv[1], sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0))).decode()
        with open(log, 'a') as f:
            f.write(json.dumps([self.path, self.headers.get('Content-Type'),
                                self.headers.get('Authorization'), body]) + '\n')
        mode = self.path.split('/')[1]
        code, out = {'ok': (204, b''), 'busy': (429, b'{"error":"one wish a minute, please"}'),
                     'fail': (500, b''), 'long': (502, b'x' * 3000)}[mode]
        self.send_response(code)
        self.send_header('Content-Length', str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *a): pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
with open(portfile + '.tmp', 'w') as f: f.write(str(s.server_address[1]))
import os; os.rename(portfile + '.tmp', portfile)
s.serve_forever()
)";

class WishPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0) PELMOR_SKIP_WITHOUT_PEER("python3 is needed");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop_ = cancel;
    server_ = std::jthread([ctx, this] {
      (void)base::Run(ctx, {"/usr/bin/python3", "-c", std::string(kCounter), dir_.Path("log"),
                            dir_.Path("port")});
    });
    auto [wait, done] = base::WithTimeout(base::Context::Background(), 20s);
    // The port file appears by rename once its text is written, so a readable file is a complete
    // one. This looks every 10 ms for at most 20 s.
    auto up = base::PollUntil(wait, base::RealClock(), 10ms, [this]() -> base::Result<bool> {
      return ::access(dir_.Path("port").c_str(), R_OK) == 0;
    });
    done();
    ASSERT_TRUE(up) << "the wish counter did not start";
    base_ = "http://127.0.0.1:" + dir_.ReadFile("port");
  }
  void TearDown() override {
    // stop_ is empty when SetUp skipped early. Without this call the jthread would wait to join a
    // server that does not end, since its lambda takes no stop token.
    if (stop_) stop_();
  }

  // The server writes the line before it replies, so the log is current once SendWish returns.
  std::vector<std::string> logged() { return base::SplitLines(dir_.ReadFile("log")); }

  testing::TempDir dir_;
  base::CancelFunc stop_;
  // Declared after dir_, so it is joined before dir_ is destroyed.
  std::jthread server_;
  std::string base_;
};

TEST_F(WishPeerTest, PostsTheFormWithoutCredentials) {
  auto sent = SendWish(base::Context::Background(), base_ + "/ok//", {"mealie", "ab12"});
  ASSERT_TRUE(sent) << sent.error().message();
  auto alone = SendWish(base::Context::Background(), base_ + "/ok", {"pi hole&x", ""});
  ASSERT_TRUE(alone) << alone.error().message();
  // null stands for the absent Authorization header; the second line has no voter because it was
  // empty.
  EXPECT_THAT(
      logged(),
      ::testing::ElementsAre(
          R"(["/ok/v1/wish", "application/x-www-form-urlencoded", null, "app=mealie&voter=ab12"])",
          R"(["/ok/v1/wish", "application/x-www-form-urlencoded", null, "app=pi+hole%26x"])"));
}

TEST_F(WishPeerTest, RefusalTexts) {
  // For /long the server sends 3000 bytes, of which 2048 are kept; for /fail it sends an empty
  // body, which leaves the status line as the text.
  const std::pair<std::string, std::string> cases[] = {
      {"/fail", "wish: HTTP 500: 500 Internal Server Error"},
      {"/busy", "wish: HTTP 429: one wish a minute, please"},
      {"/long", "wish: HTTP 502: " + std::string(2048, 'x')},
  };
  for (const auto& [path, want] : cases) {
    auto got = SendWish(base::Context::Background(), base_ + path, {"mealie", "v"});
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message(), want);
  }
}

}  // namespace
}  // namespace pelmor::cloud
