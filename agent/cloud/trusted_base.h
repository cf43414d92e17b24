// Which base URLs the maker's services may be reached at: whoever answers a client of them can
// send it directives, so only verified TLS counts, but for plain http on loopback (tests).
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/http/client.h"

namespace pelmor::cloud {

// The client options for `base`: https with verified TLS (redirects too), or plain http to a
// loopback host with no redirects followed. Any other base fails as "<base> is not https".
// `ca_file` replaces the system's trust anchors when not empty.
base::Result<http::ClientOptions> trustedBase(std::string_view base, std::string_view ca_file);

}  // namespace pelmor::cloud
