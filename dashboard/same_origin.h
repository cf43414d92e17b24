// Whether a POST came from one of the dashboard's own pages. Same-site cookies are not enough:
// every app's remote name is a subdomain of the household's, so a page on any app is same-site
// and its POSTs carry the session cookie.
#pragma once

#include "base/http/request.h"

namespace pelmor::dashboard {

// Sec-Fetch-Site "same-origin" or "none" (typed or bookmarked); without that header, no Origin
// or an Origin that names the request's own Host (the proxy keeps Host).
bool FromOwnPage(const http::Request& request);

}  // namespace pelmor::dashboard
