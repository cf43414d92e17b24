// One listener of the proxy: HTTP/1.1 over plain TCP or TLS, each request handed to the router
// and either answered or forwarded, bodies streamed both ways without a size limit, upgrades (a
// WebSocket) passed through as raw bytes, upstream connections kept for reuse. Connections run
// on a few event-loop threads; a handler that may block runs on a small pool of its own, so that
// no event-loop thread ever waits for it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/log.h"
#include "base/time.h"
#include "reverse-proxy/cert_reloader.h"
#include "reverse-proxy/router.h"

namespace pelmor::reverseproxy {

struct ProxyServerOptions {
  // From a connection's start, or a later request's first byte, to the end of its header.
  base::Duration read_header_timeout = std::chrono::seconds(10);
  // How long a kept-alive connection may wait for its next request.
  base::Duration idle_timeout = std::chrono::seconds(120);
  // Longest pause while a request's body arrives.
  base::Duration body_read_timeout = std::chrono::seconds(60);
  // Connections one client address may hold at once; past it its newest is closed at once.
  std::size_t max_connections_per_client = 256;
  // Connections of all clients at once, the newest closed past it; 0 is ConnectionLimit(1).
  std::size_t max_connections = 0;
  // Event-loop threads; 0 is one per core.
  unsigned threads = 0;
  // Threads for the decisions' `later` steps, which may block.
  unsigned blocking_threads = 4;
};

// The client connections each of `servers` proxy servers of this process may hold, so that
// they, a connection to an app for each and as many kept for reuse stay below the process's
// descriptor limit.
std::size_t ConnectionLimit(unsigned servers);

class ProxyServer {
 public:
  // Decides on the request's head alone, on an event loop, so it must not block: a step that may
  // block comes back as the decision's `later`. The body (request.body stays empty) goes to the
  // app as it arrives, or is drained when the proxy answers itself.
  using Handler = std::function<Decision(http::Request& request, bool tls)>;

  // With `certs`, every connection speaks TLS with the pair `certs` gives at its handshake.
  ProxyServer(Handler handler, CertReloader* certs, base::Logf log,
              ProxyServerOptions options = {});
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Binds "host:port" (":80" for every address; port 0 picks one) and returns the bound address.
  base::Result<std::string> Listen(std::string_view address);
  // Accepts until `ctx` ends, then closes every connection; an accept failure is the error.
  base::Status Serve(const base::Context& ctx);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelmor::reverseproxy
