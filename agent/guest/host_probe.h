// The host's own health probe of a URL, for when the guest cannot check it.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"

namespace pelmor::http {
class Client;
}

namespace pelmor::guest {

// A client fit for health probes: bodies of any size, since they are never kept.
std::shared_ptr<http::Client> NewProbeClient();

// A GET of `url` under `ctx`: true exactly for a 200. Transport errors and every other status
// are false; the body is discarded unread.
bool HostProbeReady(const base::Context& ctx, http::Client& client, std::string_view url);

}  // namespace pelmor::guest
