/*
 * Pins down the exact results of Parse, Validate, Marshal and Resolve, mostly through lists of
 * cases that compare the whole error text or output. Validate is driven by taking one valid app
 * and editing it per case, so a message can be traced to that edit. A change of wording, of the
 * order of checks or of the JSON layout shows up here as a failure.
 */
#include "shared/routes/table.h"

#include <gtest/gtest.h>

namespace pelmor::routes {
namespace {

// A passing status becomes the empty string, so success and failure fit one expected column.
std::string ErrorOf(const base::Status& status) { return status ? "" : status.error().message(); }

// Unknown keys are refused in the table, an app, a route and an announcement, while a known key
// matches in whatever case it is written. Two apps of the same name pass; the last case decodes
// well and fails in Validate.
TEST(ParseTest, ReadsStrictlyAsGo) {
  struct Case {
    std::string_view text;
    std::string_view want;  // "" for a table that parses
  };
  // Texts of Go 1.19's json.Decoder with DisallowUnknownFields, behind "routes: ".
  const Case kCases[] = {
      {"", "routes: EOF"},
      {"{", "routes: unexpected EOF"},
      {R"({"x":1})", R"(routes: json: unknown field "x")"},
      {R"({"apps":[{"name":"a","x":1}]})", R"(routes: json: unknown field "x")"},
      {R"({"apps":[{"name":"a","address":"1.2.3.4","routes":[{"listen":"name","to":"http://:1","via":2}]}]})",
       R"(routes: json: unknown field "via")"},
      {R"({"apps":[{"name":"a","hosts":["h"],"announce":[{"name":"n","type":"_a._tcp","port":1,"ttl":2}]}]})",
       R"(routes: json: unknown field "ttl")"},
      {R"({"apps":[{"name":1}]})",
       "routes: json: cannot unmarshal number into Go struct field App.apps.name of type string"},
      {"{}", ""},
      {R"({"apps":null})", ""},
      {"{} trailing", ""},
      {R"({"apps":[{"NAME":"a","Gate":"/g","GATEHEADER":"X-A"}]})", ""},
      {R"({"apps":[{"name":"a"},{"name":"a"}]})", ""},
      {R"({"apps":[{"name":""}]})", "routes: an app has no name"},
  };
  for (const Case& c : kCases) {
    auto table = Parse(c.text);
    EXPECT_EQ(table ? "" : table.error().message(), c.want) << c.text;
  }
  // The cases above show only that odd-cased keys are accepted; this shows that their values reach
  // the fields.
  auto folded = Parse(R"({"apps":[{"NAME":"a","Gate":"/g","GATEHEADER":"X-A"}]})");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->apps[0].name, "a");
  EXPECT_EQ(folded->apps[0].gate_header, "X-A");
  // A null list reads as no apps, not as an error.
  EXPECT_TRUE(Parse(R"({"apps":null})")->apps.empty());
}

// The valid app each case starts from. It has no gate and no announcement, so cases about those
// add their own.
App Good() {
  return App{.name = "web",
             .hosts = {"pelmor-f-web.local"},
             .address = "10.0.5.2",
             .health = "http://:8080/health",
             .routes = {{"name", "http://:8080"}}};
}

TEST(ValidateTest, EdgeCases) {
  struct Case {
    std::string_view what;
    void (*edit)(App&);
    std::string_view want;
  };
  const Case kCases[] = {
      {"good", [](App&) {}, ""},
      {"health without address", [](App& a) { a.address.clear(); },
       R"(routes: app "web" has endpoints but no address to resolve them against)"},
      {"route without address",
       [](App& a) {
         a.address.clear();
         // With the health endpoint gone too, the route alone is what needs an address.
         a.health.clear();
       },
       R"(routes: app "web" has endpoints but no address to resolve them against)"},
      {"named host before missing address",
       [](App& a) {
         // Two faults at once: the message about the host wins, which fixes the order of the two
         // checks.
         a.address.clear();
         a.health = "http://x:80/";
       },
       R"(routes: app "web" health "http://x:80/" names a host; it must be host-less)"},
      {"port 0", [](App& a) { a.health = "http://:0"; }, ""},
      {"no digits", [](App& a) { a.health = "http://:"; },
       R"(routes: app "web" health "http://:" has no port)"},
      {"no port at all", [](App& a) { a.health = "http:///h"; },
       R"(routes: app "web" health "http:///h" has no port)"},
      {"https", [](App& a) { a.health = "https://:443"; },
       R"(routes: app "web" health "https://:443": scheme must be http)"},
      {"upper-case scheme", [](App& a) { a.health = "HTTP://:80/x"; }, ""},
      {"bracketed host", [](App& a) { a.health = "http://[::1]:80"; },
       R"(routes: app "web" health "http://[::1]:80" names a host; it must be host-less)"},
      {"unparsable", [](App& a) { a.health = "http://:x"; },
       R"(routes: app "web" health "http://:x": parse "http://:x": invalid port ":x" after host)"},
      {"unknown listener", [](App& a) { a.routes[0].listen = "port"; },
       R"(routes: app "web" has a route on unknown listener "port")"},
      {"route target", [](App& a) { a.routes[0].to = "http://h:1"; },
       R"(routes: app "web" route target "http://h:1" names a host; it must be host-less)"},
      {"lone slash gate", [](App& a) { a.gate = "/"; }, ""},
      {"gate and header", [](App& a) { a.gate = "/run/k", a.gate_header = "X-Key-2"; }, ""},
      {"gate trailing slash", [](App& a) { a.gate = "/run/"; },
       R"(routes: app "web" has a gate "/run/" that is not an absolute, clean path)"},
      {"gate relative", [](App& a) { a.gate = "run/k"; },
       R"(routes: app "web" has a gate "run/k" that is not an absolute, clean path)"},
      {"gate doubled slash", [](App& a) { a.gate = "/run//k"; },
       R"(routes: app "web" has a gate "/run//k" that is not an absolute, clean path)"},
      {"gate dot-dot", [](App& a) { a.gate = "/run/../k"; },
       R"(routes: app "web" has a gate "/run/../k" that is not an absolute, clean path)"},
      {"header underscore",
       [](App& a) {
         // The gate is set so that the underscore is the only fault; a header without a gate gives
         // the same message.
         a.gate = "/k";
         a.gate_header = "X_Key";
       },
       R"(routes: app "web" has a gate header "X_Key" that is not a header name beside a gate)"},
      {"header non-ASCII",
       [](App& a) {
         a.gate = "/k";
         a.gate_header = "X-Schlüssel";
       },
       R"(routes: app "web" has a gate header "X-Schlüssel" that is not a header name beside a gate)"},
      {"header without gate", [](App& a) { a.gate_header = "X-Key"; },
       R"(routes: app "web" has a gate header "X-Key" that is not a header name beside a gate)"},
      {"announce good",
       [](App& a) {
         // A space within the instance name is allowed; the tab in a later case is not.
         a.announce = {{"Oak broker", "_mqtt._tcp", 1883}};
       },
       ""},
      {"announce one-char label",
       [](App& a) {
         // The shortest label, one letter, with the lowest port; _udp is accepted as well as _tcp.
         a.announce = {{"n", "_a._udp", 1}};
       },
       ""},
      {"announce 15-char label",
       [](App& a) {
         // Ten letters, a hyphen and four digits make 15 characters, the longest label accepted,
         // here with the highest port. The next case adds one digit and fails.
         a.announce = {{"n", "_abcdefghij-1234._tcp", 65535}};
       },
       ""},
      {"announce 16-char label",
       [](App& a) {
         a.announce = {{"n", "_abcdefghij-12345._tcp", 1}};
       },
       R"(routes: app "web" announces an unusable service type "_abcdefghij-12345._tcp")"},
      {"announce upper case",
       [](App& a) {
         a.announce = {{"n", "_Mqtt._tcp", 1}};
       },
       R"(routes: app "web" announces an unusable service type "_Mqtt._tcp")"},
      {"announce leading hyphen",
       [](App& a) {
         // A hyphen is refused at either end of the label but accepted inside it, as in the
         // 15-character case.
         a.announce = {{"n", "_-mqtt._tcp", 1}};
       },
       R"(routes: app "web" announces an unusable service type "_-mqtt._tcp")"},
      {"announce trailing hyphen",
       [](App& a) {
         a.announce = {{"n", "_mqtt-._tcp", 1}};
       },
       R"(routes: app "web" announces an unusable service type "_mqtt-._tcp")"},
      {"announce sctp",
       [](App& a) {
         a.announce = {{"n", "_mqtt._sctp", 1}};
       },
       R"(routes: app "web" announces an unusable service type "_mqtt._sctp")"},
      {"announce trailing newline",
       [](App& a) {
         // The newline counts as part of the type and spoils it. The expected text holds a
         // backslash and an n because the message quotes the type with escapes.
         a.announce = {{"n", "_mqtt._tcp\n", 1}};
       },
       R"(routes: app "web" announces an unusable service type "_mqtt._tcp\n")"},
      {"announce no underscore",
       [](App& a) {
         a.announce = {{"n", "mqtt._tcp", 1}};
       },
       R"(routes: app "web" announces an unusable service type "mqtt._tcp")"},
      {"announce port 0",
       [](App& a) {
         a.announce = {{"n", "_mqtt._tcp", 0}};
       },
       R"(routes: app "web" announces _mqtt._tcp on port 0)"},
      {"announce port 65536",
       [](App& a) {
         // One past the highest port. The field has 64 bits, so 65536 arrives as it is instead of
         // wrapping to 0.
         a.announce = {{"n", "_mqtt._tcp", 65536}};
       },
       R"(routes: app "web" announces _mqtt._tcp on port 65536)"},
      {"announce no instance",
       [](App& a) {
         a.announce = {{"", "_mqtt._tcp", 1}};
       },
       R"(routes: app "web" announces "_mqtt._tcp" with no instance name)"},
      {"announce tab",
       [](App& a) {
         a.announce = {{"a\tb", "_mqtt._tcp", 1}};
       },
       R"(routes: app "web" announces under a name containing whitespace: "a\tb")"},
      {"announce without hosts",
       [](App& a) {
         // An announcement needs a host name to point at, though a bare app may do without hosts,
         // as the parse cases show.
         a.hosts.clear();
         a.announce = {{"n", "_mqtt._tcp", 1883}};
       },
       R"(routes: app "web" announces _mqtt._tcp but has no name to point it at)"},
  };
  for (const Case& c : kCases) {
    // A fresh app for each case keeps one edit from leaking into the next.
    Table table{.apps = {Good()}};
    c.edit(table.apps[0]);
    EXPECT_EQ(ErrorOf(table.Validate()), c.want) << c.what;
  }
}

TEST(MarshalTest, WritesGoBytes) {
  // json.MarshalIndent(table, "", "  ") of Go 1.19, and a newline.
  Table table{.apps = {App{.name = "a<b>&c",
                           .hosts = {"pelmor-f-a.local"},
                           .address = "10.0.5.2",
                           .health = "http://:80/h?x=1&y=<2>",
                           .routes = {{"name", "http://:80"}},
                           .ports = {80, 443},
                           .announce = {{"F & co", "_mqtt._tcp", 1883}},
                           .gate = "/run/g",
                           .gate_header = "X-G"},
                       App{.name = "only"}}};
  // The escapes for <, > and & appear in names and URLs alike, and the second app shows that empty
  // fields are left out rather than written as empty values.
  EXPECT_EQ(
      *table.Marshal(),
      "{\n  \"apps\": [\n    {\n      \"name\": \"a\\u003cb\\u003e\\u0026c\",\n      \"hosts\": "
      "[\n "
      "       \"pelmor-f-a.local\"\n      ],\n      \"address\": \"10.0.5.2\",\n      \"health\": "
      "\"http://:80/h?x=1\\u0026y=\\u003c2\\u003e\",\n      \"routes\": [\n        {\n          "
      "\"listen\": \"name\",\n          \"to\": \"http://:80\"\n        }\n      ],\n      "
      "\"ports\": [\n        80,\n        443\n      ],\n      \"announce\": [\n        {\n       "
      "   \"name\": \"F \\u0026 co\",\n          \"type\": \"_mqtt._tcp\",\n          \"port\": "
      "1883\n        }\n      ],\n      \"gate\": \"/run/g\",\n      \"gateHeader\": \"X-G\"\n    "
      "},\n    {\n      \"name\": \"only\"\n    }\n  ]\n}\n");
  // The app list is written even when empty, and as [] rather than null.
  EXPECT_EQ(*Table{}.Marshal(), "{\n  \"apps\": []\n}\n");
  EXPECT_EQ(*Table{.apps = {App{.name = "x"}}}.Marshal(),
            "{\n  \"apps\": [\n    {\n      \"name\": \"x\"\n    }\n  ]\n}\n");
  // The round trip turns the escapes back into characters and shows that what Marshal wrote passes
  // the strict read and Validate.
  auto back = Parse(*table.Marshal());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->apps[0].announce[0].name, "F & co");
}

TEST(ResolveTest, PutsTheAddressIn) {
  struct Case {
    std::string_view address;
    std::string_view endpoint;
    std::string_view want;
  };
  // Port, path and query survive; the scheme comes out in lower case, and an endpoint without a
  // path gains none.
  const Case kCases[] = {
      {"fd00::7", "http://:8123/api", "http://[fd00::7]:8123/api"},
      {"10.0.5.2", "http://:8080/health?full=1", "http://10.0.5.2:8080/health?full=1"},
      {"127.0.0.1", "HTTP://:80", "http://127.0.0.1:80"},
      {"10.0.5.2", "http://h:80/", R"(ERR routes: web: "http://h:80/" names a host)"},
      {"", "http://:80/", "ERR routes: web has no address"},
      {"10.0.5.2", "http://:x",
       R"(ERR routes: web: parse "http://:x": invalid port ":x" after host)"},
  };
  for (const Case& c : kCases) {
    App app{.name = "web", .address = std::string(c.address)};
    auto url = app.Resolve(c.endpoint);
    // The prefix keeps errors apart from URLs in the one expected column.
    EXPECT_EQ(url ? *url : "ERR " + url.error().message(), c.want) << c.endpoint;
  }
}

}  // namespace
}  // namespace pelmor::routes
