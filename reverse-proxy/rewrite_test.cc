/*
 * Calls rewrite() directly, without a Router, and compares the Outgoing it returns. The first test
 * joins targets, the second crosses the kind of route with the facts given to it, and the last
 * covers an upgrade from an IPv6 peer. Rows of a table share one way of building the request, so a
 * difference in the result comes from the row, whose text is printed on failure.
 */
#include "reverse-proxy/rewrite.h"

#include <gtest/gtest.h>

namespace pelmor::reverseproxy {
namespace {

// The parse result is dereferenced unchecked, so `url` must be valid. An empty `name` makes the
// fallback route.
Route To(std::string name, std::string_view url) {
  Route route;
  route.name = std::move(name);
  route.to = *http::ParseUrl(url);
  return route;
}

TEST(RewriteTest, TargetJoinsPathAndQuery) {
  struct Case {
    std::string_view to, target, want;
  };
  // "/base/" and "/a" meet in a single slash, giving "/base/a". The route's own query goes in
  // front of the client's: "k=v" and "x=1" become "?k=v&x=1". "%2F" stays escaped, as decoding it
  // would change the path's segments, and a bare "?" at the end is dropped.
  const Case kCases[] = {
      {"http://10.0.0.2:80", "/a/b?x=1", "/a/b?x=1"},
      {"http://10.0.0.2:80/base", "/a", "/base/a"},
      {"http://10.0.0.2:80/base/", "/a", "/base/a"},
      {"http://10.0.0.2:80/base/", "/", "/base/"},
      {"http://10.0.0.2:80/?k=v", "/a?x=1", "/a?k=v&x=1"},
      {"http://10.0.0.2:80?k=v", "/a", "/a?k=v"},
      {"http://10.0.0.2:80/b", "/a%2Fb?", "/b/a%2Fb"},
  };
  for (const Case& c : kCases) {
    http::Request request = http::Request::Make("GET", c.target);
    request.host = "x";
    EXPECT_EQ(rewrite(request, To("app", c.to), {}).target, c.want) << c.to << " " << c.target;
  }
  http::Request request = http::Request::Make("GET", "/");
  // A URL without a port still has to yield one to connect to: 80 for http. An IPv6 host keeps its
  // brackets, which set its colons apart from the port's.
  EXPECT_EQ(rewrite(request, To("app", "http://10.0.0.2"), {}).authority, "10.0.0.2:80");
  EXPECT_EQ(rewrite(request, To("app", "http://[fd00::2]:81"), {}).authority, "[fd00::2]:81");
}

TEST(RewriteTest, HeadersByRouteKindAndTrust) {
  // The facts below hold a pointer to this, so it must outlive the loop.
  const http::Url fallback = *http::ParseUrl("http://127.0.0.1:8087");
  struct Case {
    std::string_view what;
    Route route;
    RewriteFacts facts;
    std::string want_for, want_proto;
  };
  // The facts are in the order tls, forward_address, fallback. The "fallback over TLS" row wants
  // no X-Forwarded-For although forward_address is true: for that route Router::forward sets the
  // field itself.
  const Case kCases[] = {
      {"trusted app",
       To("photos", "http://10.0.0.2:80"),
       {false, true, &fallback},
       "198.51.100.7",
       ""},
      {"untrusted app", To("photos", "http://10.0.0.2:80"), {true, false, &fallback}, "", ""},
      {"fallback over TLS", To("", "http://127.0.0.1:8087"), {true, true, &fallback}, "", "https"},
      {"fallback plain", To("", "http://127.0.0.1:8087"), {false, false, &fallback}, "", "http"},
      {"no fallback configured", To("", "http://127.0.0.1:8087"), {true, false, nullptr}, "", ""},
  };
  for (const Case& c : kCases) {
    http::Request request = http::Request::Make("GET", "/");
    // Capitals, final dot and port must come out untouched; normalising is for the route look-up
    // alone.
    request.host = "Photos.Example.:80";
    request.remote_addr = "198.51.100.7:50123";
    // Differs from request.host, so a copied field would show up as a wrong or second Host.
    request.header.Add("Host", "ignored");
    request.header.Add("X-Forwarded-For", "6.6.6.6");
    request.header.Add("X-Forwarded-Proto", "gopher");
    request.header.Add("X-Forwarded-Host", "evil");
    request.header.Add("Forwarded", "for=6.6.6.6");
    // Naming X-Hop here makes that field hop-by-hop for this request, so it must vanish along with
    // Connection.
    request.header.Add("Connection", "keep-alive, X-Hop");
    request.header.Add("X-Hop", "1");
    request.header.Add("Keep-Alive", "timeout=5");
    request.header.Add("Transfer-Encoding", "chunked");
    request.header.Add("Content-Length", "12");
    request.header.Add("Cookie", "a=1");
    Outgoing out = rewrite(request, c.route, c.facts);
    EXPECT_EQ(out.header.fields().front().key, "Host") << c.what;
    EXPECT_EQ(out.header.Get("Host"), "Photos.Example.:80") << c.what;
    EXPECT_EQ(out.header.Values("Host").size(), 1u) << c.what;
    EXPECT_EQ(out.header.Get("X-Forwarded-For"), c.want_for) << c.what;
    EXPECT_EQ(out.header.Get("X-Forwarded-Proto"), c.want_proto) << c.what;
    for (std::string_view gone : {"X-Forwarded-Host", "Forwarded", "Connection", "X-Hop",
                                  "Keep-Alive", "Transfer-Encoding", "Content-Length"}) {
      EXPECT_FALSE(out.header.Has(gone)) << c.what << " " << gone;
    }
    EXPECT_EQ(out.header.Get("Cookie"), "a=1") << c.what;
  }
}

TEST(RewriteTest, UpgradeKeptAndForwardedAddressOfIpv6Peer) {
  http::Request request = http::Request::Make("GET", "/ws");
  request.remote_addr = "[fd00::7]:4000";
  // Connection and Upgrade are normally dropped as hop-by-hop, but without them the app could not
  // switch to WebSocket. Of Te, "trailers" alone survives.
  request.header.Add("Connection", "Upgrade");
  request.header.Add("Upgrade", "websocket");
  request.header.Add("Te", "trailers, deflate");
  RewriteFacts facts;
  facts.forward_address = true;
  Outgoing out = rewrite(request, To("ha", "http://10.0.0.2:8123"), facts);
  EXPECT_EQ(out.header.Get("Connection"), "Upgrade");
  EXPECT_EQ(out.header.Get("Upgrade"), "websocket");
  EXPECT_EQ(out.header.Get("Te"), "trailers");
  // The peer "[fd00::7]:4000" loses its port and its brackets.
  EXPECT_EQ(out.header.Get("X-Forwarded-For"), "fd00::7");
}

}  // namespace
}  // namespace pelmor::reverseproxy
