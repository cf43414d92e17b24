// What a forwarded request carries upstream: the target joined onto the route's URL, the
// client's Host unchanged, no hop-by-hop field, no framing field and no forwarding field of the
// client's, and the forwarding fields this proxy vouches for.
#pragma once

#include <string>

#include "base/http/header.h"
#include "base/http/request.h"
#include "reverse-proxy/routing.h"

namespace pelmor::reverseproxy {

struct Outgoing {
  std::string authority{};  // "host:port" to connect to
  std::string target{};     // origin-form: path and query
  http::Header header{};    // Host first
};

struct RewriteFacts {
  bool tls = false;              // the request came over TLS
  bool forward_address = false;  // the app accepts X-Forwarded-For from us
  const http::Url* fallback = nullptr;
};

// `route.to` must be set.
Outgoing rewrite(const http::Request& request, const Route& route, const RewriteFacts& facts);

// Go's net.SplitHostPort host part; false when the text is not "host:port".
bool splitHost(std::string_view hostport, std::string& host);

}  // namespace pelmor::reverseproxy
