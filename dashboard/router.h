// The dashboard's router: one function over the routes in their fixed order.
#pragma once

#include "base/http/request.h"
#include "base/http/response.h"
#include "dashboard/app.h"

namespace pelmor::dashboard {

// Answers one request. Every answer carries the security header; every answer but the static
// files carries Cache-Control: no-store, since signed-in pages show the household's devices.
// A POST that did not come from a dashboard page is refused before any route sees it.
http::Response ServeHTTP(App& app, http::Request& request);

}  // namespace pelmor::dashboard
