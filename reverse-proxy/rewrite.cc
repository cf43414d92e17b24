/*
 * Turns a client's request into the authority, target and header to send to the app. rewrite joins
 * the route's path and query with the request's, copies the fields that `dropped` lets through,
 * and then writes the upgrade, trailer and forwarding fields itself. It keeps no state between
 * calls.
 */
#include "reverse-proxy/rewrite.h"

#include <array>

#include "base/strings.h"

namespace pelmor::reverseproxy {
namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {"Connection",
                                                       "Proxy-Connection",
                                                       "Keep-Alive",
                                                       "Proxy-Authenticate",
                                                       "Proxy-Authorization",
                                                       "Te",
                                                       "Trailer",
                                                       "Transfer-Encoding",
                                                       "Upgrade"};
constexpr std::array<std::string_view, 4> kClientForwarding = {
    "Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"};

// The protocol named by Upgrade when Connection lists "upgrade"; "" otherwise.
std::string upgradeOf(const http::Header& header) {
  // Connection may come as several fields, each a comma list, so "keep-alive, Upgrade" counts as
  // well.
  for (const std::string& value : header.Values("Connection")) {
    for (const std::string& token : base::Split(value, ",")) {
      if (http::EqualFold(base::TrimSpace(token), "upgrade")) return header.Get("Upgrade");
    }
  }
  return "";
}

bool dropped(const http::Header& incoming, std::string_view key) {
  for (std::string_view name : kHopByHop) {
    if (http::EqualFold(key, name)) return true;
  }
  for (std::string_view name : kClientForwarding) {
    if (http::EqualFold(key, name)) return true;
  }
  // Fields that the client's Connection names are this hop's too.
  for (const std::string& value : incoming.Values("Connection")) {
    for (const std::string& token : base::Split(value, ",")) {
      if (http::EqualFold(base::TrimSpace(token), key)) return true;
    }
  }
  // The body's framing is the forwarding hop's to write, from the body it actually sends.
  return http::EqualFold(key, "Host") || http::EqualFold(key, "Content-Length");
}

// Go's singleJoiningSlash.
std::string joinPath(std::string_view a, std::string_view b) {
  // Exactly one slash joins the parts: "/base/" and "/a" give "/base/a", as do "/base" and "a".
  bool a_slash = !a.empty() && a.back() == '/';
  bool b_slash = !b.empty() && b.front() == '/';
  if (a_slash && b_slash) return std::string(a) + std::string(b.substr(1));
  if (!a_slash && !b_slash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

}  // namespace

bool splitHost(std::string_view hostport, std::string& host) {
  // "[::1]:80" gives "::1", while "[::1]" without a port fails. `host` is left alone on failure.
  if (!hostport.empty() && hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 >= hostport.size() || hostport[end + 1] != ':') {
      return false;
    }
    host = std::string(hostport.substr(1, end - 1));
    return true;
  }
  // Exactly one colon is accepted, so a bare IPv6 address such as "::1" is refused.
  size_t colon = hostport.find(':');
  if (colon == std::string_view::npos || hostport.find(':', colon + 1) != std::string_view::npos) {
    return false;
  }
  host = std::string(hostport.substr(0, colon));
  return true;
}

Outgoing rewrite(const http::Request& request, const Route& route, const RewriteFacts& facts) {
  const http::Url& to = *route.to;
  Outgoing out;
  out.authority = to.host;
  if (to.Port().empty()) out.authority += ":80";

  std::string_view target = request.target;
  std::string_view path = target.substr(0, target.find('?'));
  std::string query = request.raw_query;
  // A target without a leading slash, such as "*", is sent as "/".
  if (path.empty() || path.front() != '/') path = "/";
  std::string to_path = to.EscapedPath();
  out.target = to_path.empty() ? std::string(path) : joinPath(to_path, path);
  // The route's query goes first: "k=1" and "x=2" become "k=1&x=2".
  if (!to.raw_query.empty()) query = query.empty() ? to.raw_query : to.raw_query + "&" + query;
  if (!query.empty()) out.target += "?" + query;

  // The app sees the name the client asked for, not the authority being dialled.
  out.header.Set("Host", request.host);
  for (const http::Header::Field& field : request.header.fields()) {
    if (!dropped(request.header, field.key)) out.header.Add(field.key, field.value);
  }
  // Both fields were dropped in the copy as belonging to the client's hop, so the upgrade has to
  // be announced again on this one.
  if (std::string upgrade = upgradeOf(request.header); !upgrade.empty()) {
    out.header.Set("Connection", "Upgrade");
    out.header.Set("Upgrade", upgrade);
  }
  // "trailers, gzip" is reduced to "trailers"; other codings aren't passed on.
  for (const std::string& te : request.header.Values("Te")) {
    if (te.find("trailers") != std::string::npos) out.header.Set("Te", "trailers");
  }

  std::string client;
  // If the remote address doesn't split, the app gets no address field at all.
  if (!route.name.empty() && facts.forward_address && splitHost(request.remote_addr, client)) {
    out.header.Set("X-Forwarded-For", client);
  }
  // The match is by host text, so an app's route with the fallback's exact authority gets the
  // field too.
  if (facts.fallback && to.host == facts.fallback->host) {
    out.header.Set("X-Forwarded-Proto", facts.tls ? "https" : "http");
  }
  return out;
}

}  // namespace pelmor::reverseproxy
