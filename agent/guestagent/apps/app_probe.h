// The raw health probe of an app: one plain HTTP/1.0 request on loopback, its status line read.
#pragma once

#include <string_view>

#include "base/context.h"

namespace pelmor::guestagent::internal {

// Whether an http URL with a host answers status 200 within 3 s (less when `ctx` ends sooner).
// No redirect is followed and no body read; any failure answers false.
bool ProbeHTTPOK(const base::Context& ctx, std::string_view url);

// Whether an HTTP status line (its line feed included or not) carries exactly the status 200:
// "HTTP/1.1 200" and "HTTP/1.0 200 OK" do, "HTTP/1.1 503 200 left" and "HTTP/1.1 2000" do not.
bool StatusLineOK(std::string_view line);

}  // namespace pelmor::guestagent::internal
