// The handler of both listeners: picks the route by host name, answers what the proxy answers
// itself, and lets the gate decide for gated apps.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/http/request.h"
#include "base/http/response.h"
#include "reverse-proxy/forward_trust.h"
#include "reverse-proxy/onboarding_hold.h"
#include "reverse-proxy/rewrite.h"
#include "reverse-proxy/routing.h"

namespace pelmor::reverseproxy {

// What becomes of one request: answered here, forwarded as `outgoing`, or decided by `later`,
// a step that may block (a question to another server) and so runs off the event loops.
struct Decision {
  std::optional<http::Response> answer{};
  Outgoing outgoing{};
  std::function<Decision()> later{};
};

// The gate's admission of a request to a gated route: nullopt lets it through (changed as the
// app must see it), an answer is given to the browser instead.
using Admit = std::function<std::optional<http::Response>(http::Request& request,
                                                          const Route& route, bool tls)>;

class Router {
 public:
  // `hass_owner`: the dashboard's record that Home Assistant has its first user, without which
  // Home Assistant's onboarding is not forwarded.
  Router(std::function<std::shared_ptr<const Routing>()> routes, std::optional<http::Url> fallback,
         ForwardTrust& trust, Admit admit, std::string hass_owner = kDefaultHassOwner);

  // A gated app's request comes back as `later`: the gate asks the dashboard, which may take
  // its time. `request` must outlive that step.
  Decision ServeHTTP(http::Request& request, bool tls);

 private:
  Decision forward(http::Request& request, const Route& route, bool tls);

  std::function<std::shared_ptr<const Routing>()> routes_;
  std::optional<http::Url> fallback_;
  ForwardTrust& trust_;
  Admit admit_;
  std::string hass_owner_;
};

// The answer to /healthz on a host no app claims.
http::Response health(const Routing& routing);

}  // namespace pelmor::reverseproxy
