/*
 * Sends one request and lets two callbacks decide, by status, how much of the reply to keep. They
 * stop a transfer early by failing with kErrEnough, which is turned back into success at the end,
 * so the result is built in head and body rather than taken from the client.
 */
#include "agent/cloud/exchange.h"

#include <algorithm>
#include <utility>

namespace pelmor::cloud {
namespace {

// Ends a transfer whose remaining body nobody reads; not an error for the caller.
constexpr base::Sentinel kErrEnough{"cloud: enough of the reply was read"};

}  // namespace

base::Result<http::ClientResponse> exchange(const base::Context& ctx, http::Client& client,
                                            http::ClientRequest request, int64_t cap,
                                            std::size_t refused_bytes) {
  http::ClientResponse head;
  std::string body;
  request.on_head = [&head, cap, refused_bytes](const http::ClientResponse& h) -> base::Status {
    head.status_code = h.status_code;
    head.status = h.status;
    head.header = h.header;
    head.url = h.url;
    if (h.status_code == 200 ? cap < 0 : refused_bytes == 0)
      return base::Fail(base::Error(kErrEnough));
    return {};
  };
  request.body_sink = [&](std::string_view piece) -> base::Status {
    if (head.status_code != 200) {
      // The inner min keeps the subtraction from wrapping. With refused_bytes 2048 and 2000 held,
      // a piece of 100 adds 48 and ends the transfer.
      body.append(piece.substr(0, refused_bytes - std::min(body.size(), refused_bytes)));
      if (body.size() >= refused_bytes) return base::Fail(base::Error(kErrEnough));
      return {};
    }
    if (static_cast<int64_t>(body.size() + piece.size()) > cap) {
      return base::Fail(base::Errorf("reply larger than {} bytes", cap));
    }
    body.append(piece);
    return {};
  };
  base::Result<http::ClientResponse> response = client.Do(ctx, request);
  // A reply over the cap is a different error and is returned here; after an early stop, head
  // already has what on_head stored.
  if (!response && !response.error().Is(kErrEnough)) return response;
  if (response) head.url = response->url;
  head.body = std::move(body);
  return head;
}

http::ClientRequest jsonPost(std::string url, std::string json) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.header.Set("Content-Type", "application/json");
  request.body = std::move(json);
  return request;
}

}  // namespace pelmor::cloud
