/*
 * Turns a request into a Decision by looking its normalised host up in the current table. A host
 * that an app claims never reaches the /healthz and fallback steps. For such a host the order
 * matters: a route without a target is answered first, the onboarding hold comes before the gate,
 * and forward() runs last, since it removes the credentials the gate may need to read.
 */
#include "reverse-proxy/router.h"

#include "reverse-proxy/gate.h"

namespace pelmor::reverseproxy {

Router::Router(std::function<std::shared_ptr<const Routing>()> routes,
               std::optional<http::Url> fallback, ForwardTrust& trust, Admit admit,
               std::string hass_owner)
    : routes_(std::move(routes)),
      fallback_(std::move(fallback)),
      trust_(trust),
      admit_(std::move(admit)),
      hass_owner_(std::move(hass_owner)) {}

http::Response health(const Routing& routing) {
  return http::Response::Text(200, "ok: reverse proxy up, " + describe(routing) + "\n");
}

Decision Router::ServeHTTP(http::Request& request, bool tls) {
  std::shared_ptr<const Routing> routing = routes_();
  auto found = routing->by_host.find(routes::Normalise(request.host));
  if (found != routing->by_host.end()) {
    const Route& route = found->second;
    // rewrite() needs `route.to`, so this has to come before any path to forward().
    if (!route.to) {
      return {.answer =
                  http::Error(route.name + " does not answer HTTP; reach it on its own port", 501)};
    }
    if (auto held = holdOnboarding(request, route, hass_owner_)) return {.answer = std::move(held)};
    if (!route.gate.empty()) {
      // `route` points into the table's map, so the step holds `routing` too; otherwise a reload
      // could free the table while the gate waits.
      return {.later = [this, &request, routing, &route, tls]() -> Decision {
        if (auto answer = admit_(request, route, tls)) return {.answer = std::move(answer)};
        return forward(request, route, tls);
      }};
    }
    return forward(request, route, tls);
  }
  // Stands before the fallback check, so health is answered even with no fallback configured.
  if (request.path == "/healthz") return {.answer = health(*routing)};
  if (!fallback_) {
    return {.answer = http::Error("nothing answers at this name on this machine", 503)};
  }
  if (request.path.starts_with("/gate/")) return {.answer = http::NotFound()};
  // The temporary Route lives until forward() returns, and the Decision keeps no reference to it.
  return forward(request, Route{.to = fallback_}, tls);
}

Decision Router::forward(http::Request& request, const Route& route, bool tls) {
  // The nameless fallback route is the dashboard, which needs its own session cookie.
  if (!route.name.empty()) dropGateCredentials(request);
  RewriteFacts facts{.tls = tls,
                     .forward_address = !route.name.empty() && trust_.allows(route.name),
                     .fallback = fallback_ ? &*fallback_ : nullptr};
  Outgoing outgoing = rewrite(request, route, facts);
  // The dashboard bounds what one device may ask for by its address, which only this proxy
  // knows; the browser's own forwarding fields never get this far.
  if (std::string client; route.name.empty() && splitHost(request.remote_addr, client)) {
    outgoing.header.Set("X-Forwarded-For", client);
  }
  return {.outgoing = std::move(outgoing)};
}

}  // namespace pelmor::reverseproxy
