// An HTTP/1.1 server: handlers are plain functions of a request to a response.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/time.h"

namespace pelmor::http {

using Handler = std::function<Response(Request& request)>;

struct ServerOptions {
  // Event loops for the server's I/O; 0 means one per core. A connection stays on one loop.
  int threads = 0;
  // Handlers and streamed response bodies, which may block (a long poll, a big upload or
  // download), run on their loop's threads: one thread runs a loop, its handlers included, and
  // a loop whose threads have all sat in a handler for a millisecond gets another for its I/O
  // meanwhile (a handler still reading its body gets one at once); those end when idle. This
  // caps the handlers running at once and the threads started for them; past it, new requests
  // wait for one to come back. A request body is
  // read ahead of its handler (64 KiB, or all of it when smaller), so a client that trickles its
  // body holds no thread meanwhile.
  int max_handler_threads = 512;
  // From a new connection or a request's first byte to the end of its header.
  base::Duration read_header_timeout = std::chrono::seconds(10);
  // How long a keep-alive connection may wait for its next request.
  base::Duration idle_timeout = std::chrono::seconds(120);
  // Longest pause while reading a body or writing a response.
  base::Duration io_timeout = std::chrono::seconds(60);
  // How long shutdown waits for requests in flight before closing their connections.
  base::Duration shutdown_timeout = std::chrono::seconds(5);
  int64_t max_header_bytes = 1 << 20;
  // Largest request body; -1 for no limit. A larger declared length is answered with 413, a
  // chunked body that grows past it makes the handler's read fail with kErrBodyTooLarge.
  int64_t max_body_bytes = 10 << 20;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on "host:port" ("127.0.0.1:0", "[::1]:8080", ":8080" for every address) and
  // returns the bound address, with the chosen port when the port was 0.
  base::Result<std::string> ListenTCP(std::string_view address);
  // Listens on a Unix socket at `path` (which must not exist); removed again at shutdown.
  base::Status ListenUnix(std::string_view path);

  // Serves every listener until `ctx` ends, then stops accepting, closes idle connections,
  // lets requests in flight finish within shutdown_timeout and closes the rest.
  base::Status Serve(const base::Context& ctx);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelmor::http
