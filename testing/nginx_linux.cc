/*
 * Starts a real nginx from a configuration written into a temporary folder and stops it again on
 * destruction. Start makes the certificate when TLS is wanted, picks a port, writes the
 * configuration and launches the daemon. The daemon is not a child to wait on, so the destructor
 * finds it through its pid file and polls until the process is gone.
 */
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "base/context.h"
#include "base/parse_int.h"
#include "base/poll.h"
#include "base/process.h"
#include "base/strings.h"
#include "testing/free_port.h"
#include "testing/nginx.h"

namespace pelmor::testing {
namespace {

// A file that is missing or cannot be opened reads as empty text, so AccessLog() works before any
// request and the destructor works when nginx never started.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

base::Result<std::unique_ptr<Nginx>> Nginx::Start(const std::string& root,
                                                  std::string_view locations, Scheme scheme) {
  std::unique_ptr<Nginx> n(new Nginx());
  n->scheme_ = scheme;
  const base::Context ctx = base::Context::Background();
  // Stays empty for plain http, so the listen line ends right after the port.
  std::string tls;
  if (scheme == Scheme::kHttps) {
    auto made = base::RunChecked(
        ctx, {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
              "-nodes", "-keyout", n->dir_.Path("tls.key"), "-out", n->dir_.Path("tls.crt"),
              "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (!made) return base::Fail(made.error());
    // This text continues the listen directive: it closes that line with " ssl;" and leaves its
    // own last directive open, since the template supplies the final semicolon.
    tls =
        fmt::format(" ssl;\n    ssl_certificate {0}/tls.crt;\n    ssl_certificate_key {0}/tls.key",
                    n->dir_.path());
  }
  auto port = FreeLoopbackPort();
  if (!port) return base::Fail(port.error());
  n->port_ = *port;
  const std::string& d = n->dir_.path();
  // Doubled braces come out as single ones in the configuration. The pid, the logs and the
  // temporary paths are all placed inside the test's folder, apart from any system nginx.
  n->dir_.WriteFile(
      "nginx.conf",
      fmt::format(R"(user root;
daemon on;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format uris '$request_uri $status';
  access_log {d}/access.log uris;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port}{tls};
    root {root};
    {locations}
  }}
}}
)",
                  fmt::arg("d", d), fmt::arg("port", n->port_), fmt::arg("root", root),
                  fmt::arg("locations", locations), fmt::arg("tls", tls)));
  auto started = base::RunChecked(ctx, {"nginx", "-p", d, "-c", d + "/nginx.conf"});
  if (!started) return base::Fail(started.error());
  return n;
}

Nginx::~Nginx() {
  const std::string& d = dir_.path();
  // Read before the stop command, because nginx deletes its pid file on the way out.
  std::optional<int64_t> pid = base::ParseInt64(base::TrimSpace(readAll(d + "/nginx.pid")));
  base::Run(base::Context::Background(), {"nginx", "-p", d, "-c", d + "/nginx.conf", "-s", "stop"});
  // With no pid there is no process to wait for, as after a Start that failed early.
  if (!pid) return;
  // The master removes its workers before it goes; wait for it so the folder can go too.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  (void)base::PollUntil(
      ctx, base::RealClock(), std::chrono::milliseconds(20),
      [&]() -> base::Result<bool> { return ::kill(static_cast<pid_t>(*pid), 0) != 0; });
  cancel();
}

std::string Nginx::Url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", scheme_ == Scheme::kHttps ? "https" : "http", port_,
                     path);
}

std::string Nginx::AccessLog() const { return readAll(dir_.Path("access.log")); }

}  // namespace pelmor::testing
