#include "agent/hass/send.h"

#include <chrono>

namespace pelmor::hass::internal {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(10);

// Shared by every caller; it keeps no state between requests and is safe for concurrent use.
http::Client& sharedClient() {
  static http::Client client([] {
    http::ClientOptions options;
    options.follow_redirects = false;
    return options;
  }());
  return client;
}

}  // namespace

base::Result<http::ClientResponse> send(const base::Context& ctx, http::ClientRequest request) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kRequestTimeout);
  base::Result<http::ClientResponse> response = sharedClient().Do(bounded, request);
  cancel();
  return response;
}

}  // namespace pelmor::hass::internal
