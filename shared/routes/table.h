// The routes table: which apps run on this node, under which host names, where their endpoints
// answer, whether a gate guards them and what they announce. The guest agent writes it; the
// proxy and the dashboard read it. Every reader and writer goes through this one package, so a
// table one program accepts every other program accepts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pelmor::routes {

// Requests for one of the app's host names ("name", the only listener) go to `to`.
struct Route {
  std::string listen{};
  std::string to{};  // a host-less endpoint: "http://:<port><path>"
};
PELMOR_JSON_FIELDS(Route, (listen, "listen"), (to, "to"));

// One mDNS service the proxy publishes for an app.
struct Announcement {
  std::string name{};  // instance name
  std::string type{};  // "_mqtt._tcp"
  std::int64_t port = 0;
};
PELMOR_JSON_FIELDS(Announcement, (name, "name"), (type, "type"), (port, "port"));

struct App {
  std::string name{};
  std::vector<std::string> hosts{};
  std::string address{};  // dotted IPv4 or bare IPv6; 127.0.0.1 on the host network
  std::string health{};   // host-less endpoint that answers 200 when healthy
  std::vector<Route> routes{};
  std::vector<std::int64_t> ports{};
  std::vector<Announcement> announce{};
  std::string gate{};         // absolute path of the gate key's file
  std::string gate_header{};  // header that carries the key itself to the app

  // The URL that reaches `endpoint` (host-less) on this app's address.
  base::Result<std::string> Resolve(std::string_view endpoint) const;
  // The first route on `listen` ("name": reached by the app's host names), the look-up called
  // Route elsewhere (a member cannot share the type's name); null when none.
  const Route* FindRoute(std::string_view listen) const;
};
PELMOR_JSON_FIELDS(App, (name, "name"), (hosts, "hosts", base::kOmitEmpty),
                   (address, "address", base::kOmitEmpty), (health, "health", base::kOmitEmpty),
                   (routes, "routes", base::kOmitEmpty), (ports, "ports", base::kOmitEmpty),
                   (announce, "announce", base::kOmitEmpty), (gate, "gate", base::kOmitEmpty),
                   (gate_header, "gateHeader", base::kOmitEmpty));

struct Table {
  std::vector<App> apps{};

  // The first fault, walking the apps in order.
  base::Status Validate() const;
  // The written form: indented by two spaces, <, > and & escaped, one final newline.
  base::Result<std::string> Marshal() const;
  // The first app (in table order) listing a host that normalises as `host` does; null when
  // none, and always for a name that normalises to nothing.
  const App* Lookup(std::string_view host) const;
  // The first app called `name`; null when none.
  const App* Get(std::string_view name) const;
};
PELMOR_JSON_FIELDS(Table, (apps, "apps"));

// A host name as routing compares it: trimmed, lower case, without a port (a bracketed IPv6
// address loses its brackets' port, a bare one stays whole) and without one final dot.
std::string Normalise(std::string_view host);

// A strict read (keys that match no field refused, at any level) followed by Validate. Text after
// the first JSON value is not examined.
base::Result<Table> Parse(std::string_view text);

namespace internal {
// The two tests Validate applies to an app's parts; `what` is "health" or "route target".
base::Status checkSpec(std::string_view app, std::string_view what, std::string_view endpoint);
base::Status check(const Announcement& announcement, const App& app);
bool serviceType(std::string_view type);
}  // namespace internal

}  // namespace pelmor::routes
