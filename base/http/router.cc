/*
 * Keeps routes sorted by pattern length and serves a request with the first one that fits both
 * path and method. Serve gathers the methods of routes that fit the path alone, for the 405
 * answer. routes_ has no lock, so Handle calls must be finished before requests are served
 * concurrently.
 */
#include "base/http/router.h"

#include <algorithm>
#include <set>

namespace pelmor::http {
namespace {

bool PathMatches(std::string_view pattern, std::string_view path) {
  if (pattern.ends_with('/')) return path.starts_with(pattern);
  return path == pattern;
}

bool MethodMatches(std::string_view route_method, std::string_view method) {
  return route_method.empty() || route_method == method ||
         (route_method == "GET" && method == "HEAD");
}

}  // namespace

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  routes_.push_back(Route{std::string(method), std::string(pattern), std::move(handler)});
  // Longest pattern first, so that the first match is the most specific; stable for equals.
  std::stable_sort(routes_.begin(), routes_.end(), [](const Route& a, const Route& b) {
    return a.pattern.size() > b.pattern.size();
  });
}

Response Router::Serve(Request& request) const {
  std::set<std::string> allowed;
  bool any_path = false;
  for (const Route& route : routes_) {
    if (!PathMatches(route.pattern, request.path)) continue;
    any_path = true;
    if (MethodMatches(route.method, request.method)) return route.handler(request);
    // A method mismatch does not end the search: a shorter pattern may still accept the request. A
    // route with an empty method never gets here, so Allow holds no blank entry.
    allowed.insert(route.method);
    if (route.method == "GET") allowed.insert("HEAD");
  }
  if (!any_path) return NotFound();
  Response response = Error("Method Not Allowed", 405);
  std::string allow;
  for (const std::string& method : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  response.header.Set("Allow", allow);
  return response;
}

Handler Router::AsHandler() const {
  return [this](Request& request) { return Serve(request); };
}

}  // namespace pelmor::http
