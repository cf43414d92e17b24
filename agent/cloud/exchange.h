// One request to a maker's service, reading no more of the reply than its caller will look at.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"

namespace pelmor::cloud {

// Sends `request` with `client` under `ctx`. The body of a 200 reply is kept whole up to `cap`
// bytes (a longer one fails the request; a negative cap reads none of it); of any other status at
// most `refused_bytes` are read, and the transfer stops there. The response's status and status
// text are always filled.
base::Result<http::ClientResponse> exchange(const base::Context& ctx, http::Client& client,
                                            http::ClientRequest request, int64_t cap,
                                            std::size_t refused_bytes);

// A POST of `json` to `url` with Content-Type application/json.
http::ClientRequest jsonPost(std::string url, std::string json);

}  // namespace pelmor::cloud
