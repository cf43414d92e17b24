// The one HTTP client every request to Home Assistant goes through: redirects are not followed,
// and each request gets 10 s in all on top of the caller's context.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"

namespace pelmor::hass::internal {

base::Result<http::ClientResponse> send(const base::Context& ctx, http::ClientRequest request);

}  // namespace pelmor::hass::internal
