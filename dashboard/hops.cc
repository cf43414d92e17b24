/*
 * Carries a signed-in session to another host name without putting its token in the address.
 * ServeHop and OpenGated store the token in app.hops under a fresh code and redirect the browser
 * with that code in the query; RedeemHop, or GateRedeem when the reverse proxy asks, trades it
 * back for the token. mintHop and takeHop lock app.mu themselves, so they must be called without
 * it. GateCheck uses no code: it tells the proxy which user a session stands for.
 */
#include "dashboard/hops.h"

#include <algorithm>
#include <cctype>

#include "base/crypto/compare.h"
#include "dashboard/account.h"
#include "dashboard/answers.h"
#include "dashboard/catalog_view.h"
#include "dashboard/host_nesk.h"
#include "dashboard/mealie.h"
#include "dashboard/sessions.h"
#include "dashboard/tokens.h"
#include "shared/routes/hostname.h"

namespace pelmor::dashboard {
namespace {

// With app.mu held.
void sweepHops(App& app) {
  // The test is strictly greater, so a code exactly 60 seconds old still lives and one of 61 goes.
  // Old codes leave when another is minted or looked up.
  const base::Time now = app.now();
  std::erase_if(app.hops, [&](const auto& entry) { return now - entry.second.at > kHopLife; });
}

base::Result<std::string> mintHop(App& app, std::string token) {
  base::Result<std::string> code = NewSecret();
  if (!code) return code;
  std::lock_guard lock(app.mu);
  sweepHops(app);
  app.hops[*code] = Hop{std::move(token), app.now()};
  return code;
}

// Looks the code up and removes it under one hold of the lock, so it is used at most once.
std::optional<Hop> takeHop(App& app, const std::string& code) {
  std::lock_guard lock(app.mu);
  // Sweeping before the lookup enforces the lifetime: an expired code is gone before find runs, so
  // no age is checked below.
  sweepHops(app);
  auto it = app.hops.find(code);
  if (it == app.hops.end()) return std::nullopt;
  Hop hop = std::move(it->second);
  app.hops.erase(it);
  return hop;
}

// `to` of the query when it is a path on this host; "/" otherwise. A leading "/\" is taken as
// "//", which browsers read as another host.
std::string localTo(const http::Request& request) {
  std::string to = request.Query().Get("to");
  if (to.empty() || to[0] != '/' || to.starts_with("//") || to.starts_with("/\\")) return "/";
  return to;
}

// The path as received with its leading run of "/" and "\" cut to one "/", then the query.
std::string sameHost(const http::Request& request, const http::Values& query) {
  std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  // In "//\evil.example/p" the run is three characters long, so the result is "/evil.example/p";
  // uncut, a browser could read the Location as another host. A path of slashes alone gives "/".
  size_t run = path.find_first_not_of("/\\");
  std::string location = "/" + std::string(run == std::string_view::npos ? "" : path.substr(run));
  if (!query.empty()) location += "?" + query.Encode();
  return location;
}

// The URL with `key` set in its query (sorted), or nothing when the text is no URL.
std::optional<std::string> withParameter(const std::string& text, std::string_view key,
                                         std::string value) {
  auto url = http::ParseUrl(text);
  if (!url) return std::nullopt;
  http::Values query = http::ParseQuery(url->raw_query).values;
  // Set replaces a value already there, which lets ServeHop put in an empty `hop` first and the
  // real code afterwards.
  query.Set(key, std::move(value));
  url->raw_query = query.Encode();
  return url->String();
}

// Whether the request is the reverse proxy's own question: nothing it forwards from outside
// (those carry X-Forwarded-Proto) and the key that only it can read.
bool fromProxy(const App& app, const http::Request& request) {
  if (!request.header.Get("X-Forwarded-Proto").empty()) return false;
  // With no key configured nobody passes; without this test a request lacking the header would
  // match the empty key.
  return !app.gate_key.empty() &&
         crypto::ConstantTimeEqual(request.header.Get(kGateKeyHeader), app.gate_key);
}

}  // namespace

std::string HostOf(const http::Request& request) {
  std::string host = request.host;
  size_t colon = host.rfind(':');
  // In "[::1]:443" the last colon directly follows the "]", so "::1" is kept. The other branch
  // cuts a port only after a single colon, so a bare "::1" stays whole.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close != std::string::npos && close + 1 == colon) host = host.substr(1, close - 1);
  } else if (colon != std::string::npos && host.find(':') == colon) {
    host.resize(colon);
  }
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host;
}

std::vector<routes::App> GatedApps(const App& app) {
  if (!*app.files.Read(app.routes_path)) return {};
  std::shared_ptr<const base::Result<routes::Table>> table = RoutesTable(app);
  if (!*table) {
    app.log("dashboard: routes: {}", table->error().message());
    return {};
  }
  std::vector<routes::App> gated;
  for (const routes::App& entry : (*table)->apps) {
    if (entry.FindRoute("name") && !entry.gate.empty() && !entry.hosts.empty()) {
      gated.push_back(entry);
    }
  }
  return gated;
}

http::Response ServeHop(App& app, http::Request& request) {
  const Nesk view = HostNesk(app);
  if (view.name.empty() || view.name != request.Query().Get("name")) {
    return PlainError("that name is not this home's\n", 404);
  }
  std::string scheme = view.cert_until ? "https" : "http";
  // The address is built before a code is minted, so a bad path leaves no code behind. A visitor
  // without a session keeps the empty `hop`.
  std::optional<std::string> target =
      withParameter(scheme + "://" + view.name + localTo(request), "hop", "");
  if (!target) return PlainError("that is not a path\n", 400);
  if (std::string token = SessionToken(request); !token.empty() && Session(app, request)) {
    base::Result<std::string> code = mintHop(app, token);
    if (!code) return PlainError("could not mint a code\n", 500);
    target = withParameter(*target, "hop", *code);
  }
  return SeeOther(request, *target);
}

std::optional<http::Response> RedeemHop(App& app, http::Request& request) {
  std::optional<Hop> hop = takeHop(app, request.Query().Get("hop"));
  if (!hop) return std::nullopt;
  http::Values query = request.Query();
  // The code is already spent, so it must leave the address; the redirected request then relies on
  // the cookie.
  query.Del("hop");
  http::Response response = SeeOther(request, sameHost(request, query));
  SetSessionCookie(response, request, hop->token, app.now());
  return response;
}

http::Response OpenGated(App& app, http::Request& request, std::string_view name) {
  std::vector<routes::App> gated = GatedApps(app);
  auto entry = std::find_if(gated.begin(), gated.end(),
                            [&](const routes::App& a) { return a.name == name; });
  if (entry == gated.end()) return NotFoundAnswer();
  // The leading dot matters: under the domain "nesk.example", "files.nesk.example" matches but
  // "notnesk.example" does not.
  const std::string suffix = "." + app.domain;
  std::string host;
  const std::string asked = routes::Normalise(request.Query().Get("host"));
  for (const std::string& h : entry->hosts) {
    // Both sides are normalised, so "PELMOR-files.local." finds "pelmor-files.local". A host the
    // app does not list is ignored, not refused.
    if (!asked.empty() && routes::Normalise(h) == asked) host = asked;
  }
  const Nesk view = HostNesk(app);
  if (host.empty()) {
    host = routes::BareHostName(entry->name);
    // A browser on the remote name gets the last of the app's hosts under the domain; if there is
    // none, the bare name stands.
    if (!view.name.empty() && HostOf(request) == view.name) {
      for (const std::string& h : entry->hosts) {
        if (h.ends_with(suffix)) host = h;
      }
    }
  }
  std::string scheme = host.ends_with(suffix) && view.cert_until ? "https" : "http";
  auto url = http::ParseUrl(scheme + "://" + host + localTo(request));
  if (!url) return PlainError("that address is not one this app answers\n", 400);
  // The token is stored as the request carries it, so the caller must let only signed-in requests
  // reach this point. Minting after the parse means a 400 stores nothing.
  base::Result<std::string> code = mintHop(app, SessionToken(request));
  if (!code) return PlainError("could not open the app\n", 500);
  http::Values query = http::ParseQuery(url->raw_query).values;
  query.Set("pelmor_hop", *code);
  url->raw_query = query.Encode();
  return SeeOther(request, url->String());
}

http::Response GateRedeem(App& app, http::Request& request) {
  // A refused asker leaves the code live.
  if (!fromProxy(app, request)) return NotFoundAnswer();
  std::string code = request.FormValue("code");
  std::optional<Hop> hop = code.empty() ? std::nullopt : takeHop(app, code);
  // An unknown, expired, used or empty code gets the same 404 as a refused asker.
  if (!hop) return NotFoundAnswer();
  return http::Response::Text(200, hop->token);
}

http::Response GateCheck(App& app, http::Request& request) {
  if (!fromProxy(app, request)) return NotFoundAnswer();
  if (!DeviceOf(app, request.header.Get("X-Pelmor-Session"))) return http::Response::Text(401, "");
  if (base::Result<Account> account = ReadAccount(app); !account) {
    return PlainError(account.error().message(), 409);
  }
  // Only a gated Mealie gets a name other than "owner". If its lookup fails the answer is 503,
  // with no fall back to "owner".
  std::string user = "owner";
  if (request.Query().Get("app") == "mealie") {
    std::vector<routes::App> gated = GatedApps(app);
    auto mealie = std::find_if(gated.begin(), gated.end(),
                               [](const routes::App& a) { return a.name == "mealie"; });
    if (mealie != gated.end()) {
      base::Result<std::string> found = MealieUser(app, request.context, *mealie);
      if (!found) {
        app.log("dashboard: find the user's account in Mealie: {}", found.error().message());
        return PlainError(found.error().message(), 503);
      }
      user = *found;
    }
  }
  return http::Response::Text(200, user);
}

}  // namespace pelmor::dashboard
