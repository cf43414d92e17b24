/*
 * Checks a table of apps and stops at the first broken rule. Table::Validate walks the apps in
 * order and hands endpoints to checkSpec, gates to CleanAbsolute, gate headers to HeaderName and
 * announcements to check, which in turn relies on serviceType. Nothing is changed or resolved
 * here. A Status that tests true means success, and a false one is passed up as it is.
 */
#include <algorithm>

#include "base/http/url.h"
#include "base/quote.h"
#include "shared/routes/table.h"

namespace pelmor::routes {
namespace internal {
namespace {

using base::Quote;

// Written as ranges rather than with std::isalnum, so the locale has no say and a negative char is
// simply refused.
bool LowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Absolute and equal to its own lexical clean form.
bool CleanAbsolute(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // The root has no elements, and the trailing-slash test below would refuse it, so it is accepted
  // here.
  if (path == "/") return true;
  if (path.back() == '/') return false;
  size_t start = 1;
  // In "/a/b" start goes 1, 3, 5 and the loop ends, as 5 is past the size 4. In "/a//b" the second
  // element begins and ends at 3, comes out empty and is refused.
  while (start <= path.size()) {
    // find answers npos for the last element, and min turns that into the end of the path.
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    start = end + 1;
  }
  return true;
}

// An empty name passes, as all_of holds for an empty range; Validate tests for an empty header
// before it calls this.
bool HeaderName(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

// "_" then a label of 1 to 15 of [a-z0-9-] that neither starts nor ends with "-", then "._tcp"
// or "._udp", and nothing else.
bool serviceType(std::string_view type) {
  // Six is the length of "_" plus "._tcp"; the test keeps both subtractions below from wrapping
  // around on shorter input.
  if (type.size() < 6 || type[0] != '_') return false;
  std::string_view protocol = type.substr(type.size() - 5);
  if (protocol != "._tcp" && protocol != "._udp") return false;
  // "_http._tcp" has 10 characters, so this takes 4 from index 1, "http". "_._tcp" gives an empty
  // label.
  std::string_view label = type.substr(1, type.size() - 6);
  if (label.empty() || label.size() > 15) return false;
  if (!LowerAlnum(label.front()) || !LowerAlnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return LowerAlnum(c) || c == '-'; });
}

base::Status checkSpec(std::string_view app, std::string_view what, std::string_view endpoint) {
  auto url = http::ParseUrl(endpoint);
  if (!url) {
    return base::Fail(
        base::Wrapf(url.error(), "routes: app {} {} {}", Quote(app), what, Quote(endpoint)));
  }
  if (url->scheme != "http") {
    return base::Fail(base::Errorf("routes: app {} {} {}: scheme must be http", Quote(app), what,
                                   Quote(endpoint)));
  }
  if (!url->Hostname().empty()) {
    return base::Fail(base::Errorf("routes: app {} {} {} names a host; it must be host-less",
                                   Quote(app), what, Quote(endpoint)));
  }
  if (url->Port().empty()) {
    return base::Fail(
        base::Errorf("routes: app {} {} {} has no port", Quote(app), what, Quote(endpoint)));
  }
  return {};
}

base::Status check(const Announcement& a, const App& app) {
  if (a.name.empty()) {
    return base::Fail(base::Errorf("routes: app {} announces {} with no instance name",
                                   Quote(app.name), Quote(a.type)));
  }
  // A plain space is allowed; tab, carriage return and line feed are refused.
  if (a.name.find_first_of("\t\r\n") != std::string::npos) {
    return base::Fail(
        base::Errorf("routes: app {} announces under a name containing whitespace: {}",
                     Quote(app.name), Quote(a.name)));
  }
  if (!serviceType(a.type)) {
    return base::Fail(base::Errorf("routes: app {} announces an unusable service type {}",
                                   Quote(app.name), Quote(a.type)));
  }
  // The type has passed serviceType by now, so this message and the next print it unquoted.
  if (a.port < 1 || a.port > 65535) {
    return base::Fail(
        base::Errorf("routes: app {} announces {} on port {}", Quote(app.name), a.type, a.port));
  }
  if (app.hosts.empty()) {
    return base::Fail(base::Errorf("routes: app {} announces {} but has no name to point it at",
                                   Quote(app.name), a.type));
  }
  return {};
}

}  // namespace internal

base::Status Table::Validate() const {
  using base::Quote;
  for (const App& app : apps) {
    if (app.name.empty()) return base::Fail(base::Error("routes: an app has no name"));
    if (!app.health.empty()) {
      if (auto s = internal::checkSpec(app.name, "health", app.health); !s) return s;
    }
    for (const Route& route : app.routes) {
      if (route.listen != "name") {
        return base::Fail(base::Errorf("routes: app {} has a route on unknown listener {}",
                                       Quote(app.name), Quote(route.listen)));
      }
      if (auto s = internal::checkSpec(app.name, "route target", route.to); !s) return s;
    }
    if (!app.gate.empty() && !internal::CleanAbsolute(app.gate)) {
      return base::Fail(
          base::Errorf("routes: app {} has a gate {} that is not an absolute, clean path",
                       Quote(app.name), Quote(app.gate)));
    }
    // With an empty gate the header is refused whatever its spelling, and HeaderName is not
    // reached.
    if (!app.gate_header.empty() && (app.gate.empty() || !internal::HeaderName(app.gate_header))) {
      return base::Fail(base::Errorf(
          "routes: app {} has a gate header {} that is not a header name beside a gate",
          Quote(app.name), Quote(app.gate_header)));
    }
    // checkSpec has made sure that endpoints carry no host, so one health endpoint or route makes
    // the address necessary. An app with announcements alone may leave it empty.
    if ((!app.health.empty() || !app.routes.empty()) && app.address.empty()) {
      return base::Fail(base::Errorf(
          "routes: app {} has endpoints but no address to resolve them against", Quote(app.name)));
    }
    for (const Announcement& a : app.announce) {
      if (auto s = internal::check(a, app); !s) return s;
    }
  }
  return {};
}

}  // namespace pelmor::routes
