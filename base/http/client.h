// An HTTP client on libcurl: deadlines and cancellation from a Context, TLS always verified.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/body.h"
#include "base/http/header.h"

namespace pelmor::http {

// Wrapped, beside the cause, by every error of a request that got no whole response: the name
// lookup, the connection, the TLS handshake, a time-out or cancellation, a body cut short. A
// caller's own body_sink or on_head error, and a body over max_body_bytes, do not wrap it.
inline constexpr base::Sentinel kErrNoResponse{"http: the request got no whole response"};

struct ClientOptions {
  // Trust anchors (PEM) used instead of the system's, for tests and private CAs.
  std::string ca_file;
  // Refuse every URL, and every redirect, that is not https.
  bool https_only = false;
  // Connect every request through this Unix socket; the URL still names host and path.
  std::string unix_socket;
  // Largest response body kept; a longer one fails the request. -1 for no limit.
  int64_t max_body_bytes = 10 << 20;
  // Follow redirects, stopping after 10 as Go's client does.
  bool follow_redirects = true;
};

struct ClientResponse;

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Header header;
  std::string body;
  // A streamed request body instead of `body`; content_length -1 sends it chunked.
  BodySource body_source;
  int64_t content_length = -1;
  // Receives the response body piece by piece instead of ClientResponse::body; an error stops
  // the transfer. max_body_bytes still applies.
  std::function<base::Status(std::string_view)> body_sink;
  // Called once with the final response's status and header, before its first body byte (or at
  // the end of an empty body); an error stops the transfer and is the request's error.
  std::function<base::Status(const ClientResponse& head)> on_head;
};

struct ClientResponse {
  int status_code = 0;
  // As Go's Response.Status: "404 Not Found".
  std::string status;
  Header header;
  std::string body;
  // The URL of the last request, after redirects.
  std::string url;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request; the context's deadline bounds the whole exchange and its cancellation
  // aborts it. Errors read as Go's *url.Error: `Get "http://x/": <cause>`. A status of 4xx or
  // 5xx is a response, not an error.
  base::Result<ClientResponse> Do(const base::Context& ctx, const ClientRequest& request);
  base::Result<ClientResponse> Get(const base::Context& ctx, std::string_view url);
  base::Result<ClientResponse> Post(const base::Context& ctx, std::string_view url,
                                    std::string_view content_type, std::string body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmor::http
