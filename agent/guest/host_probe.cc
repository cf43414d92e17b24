/*
 * Sends one request and reduces its outcome to a bool, with the body streamed into a sink that
 * drops it.
 */
#include "agent/guest/host_probe.h"

#include <string>

#include "base/http/client.h"

namespace pelmor::guest {

std::shared_ptr<http::Client> NewProbeClient() {
  http::ClientOptions options;
  options.max_body_bytes = -1;  // the body is discarded, so its size does not matter
  return std::make_shared<http::Client>(options);
}

bool HostProbeReady(const base::Context& ctx, http::Client& client, std::string_view url) {
  http::ClientRequest request;
  request.url = std::string(url);
  // Reports success for whatever it is given, so the body itself cannot turn a 200 into a failure.
  request.body_sink = [](std::string_view) -> base::Status { return {}; };
  base::Result<http::ClientResponse> response = client.Do(ctx, request);
  return response && response->status_code == 200;
}

}  // namespace pelmor::guest
