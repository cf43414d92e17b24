// One loaded routes table as the proxy routes by it: what each host name leads to.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/http/url.h"
#include "base/log.h"
#include "shared/routes/table.h"

namespace pelmor::reverseproxy {

// What one host name leads to. The fallback is a route with an empty name.
struct Route {
  std::string name{};
  // Where its requests go; absent when the app has no HTTP route.
  std::optional<http::Url> to{};
  std::string gate{};         // the app's gate secret file; empty when not gated
  std::string gate_header{};  // the header carrying that secret; empty: the signed assertion
};

// Never changed once built, so a request keeps the table it started with across a reload.
struct Routing {
  routes::Table table;
  std::map<std::string, Route, std::less<>> by_host;  // keyed by the normalised name
};

// The apps of `table` by host name; a later app listing the same name wins.
std::shared_ptr<const Routing> newRouting(routes::Table table, const base::Logf& log);

// "no apps routed", or "2 app(s) routed: a b" with the names in byte order.
std::string describe(const Routing& routing);

}  // namespace pelmor::reverseproxy
