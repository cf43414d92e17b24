/*
 * Runs a small Python HTTP server as a child process and reads back the requests it logged. Start
 * runs it on the server_ thread, polls for the file that names its port and keeps that port for
 * Base; Requests reads the log from the same folder. Start must succeed before Base gives a usable
 * address.
 */
#include <unistd.h>

#include <chrono>

#include "base/clock.h"
#include "base/poll.h"
#include "base/process.h"
#include "base/strings.h"
#include "testing/wish_counter.h"

namespace pelmor::testing {
namespace {

// Port 0 lets the system pick a free port. It is written to a temporary name and then renamed, so
// the poll in Start cannot read a half-written number. Each request is logged before its reply, so
// a caller holding an answer finds its request in the log. The path "/busy/x" splits into "",
// "busy" and "x", and the second part picks the reply.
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

}  // namespace

base::Status WishCounter::Start() {
  if (::access("/usr/bin/python3", X_OK) != 0) return base::Fail(base::Error("no python3"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Kept before the wait below, so the destructor can also end a server that never came up.
  stop_ = cancel;
  server_ = std::jthread([ctx, this] {
    (void)base::Run(ctx, {"/usr/bin/python3", "-c", std::string(kCounter), dir_.Path("log"),
                          dir_.Path("port")});
  });
  auto [wait, done] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  auto up = base::PollUntil(
      wait, base::RealClock(), std::chrono::milliseconds(10),
      [this]() -> base::Result<bool> { return ::access(dir_.Path("port").c_str(), R_OK) == 0; });
  done();
  if (!up) return base::Fail(base::Error("the wish counter did not start"));
  port_ = dir_.ReadFile("port");
  return {};
}

WishCounter::~WishCounter() {
  // Must come before server_ is joined, as the server runs until cancelled. It is empty if Start
  // never got past its python3 check.
  if (stop_) stop_();
}

std::string WishCounter::Base(std::string_view mode) const {
  return "http://127.0.0.1:" + port_ + std::string(mode);
}

std::vector<std::string> WishCounter::Requests() const {
  // The server creates the log with its first request, so no file means no requests.
  if (::access(dir_.Path("log").c_str(), R_OK) != 0) return {};
  return base::SplitLines(dir_.ReadFile("log"));
}

}  // namespace pelmor::testing
