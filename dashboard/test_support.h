// A dashboard over a temporary state folder and a settable clock, for the folder's tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json.h"
#include "base/rfc3339.h"
#include "dashboard/app.h"
#include "dashboard/page_set.h"
#include "dashboard/router.h"
#include "dashboard/scripts.h"
#include "dashboard/static_files.h"
#include "shared/dashboard/records.h"
#include "testing/fake_admin_port.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::dashboard::test {

// Parses the embedded templates on the first call and shares the result between all dashboards of
// the test process. It is handed out const, so one test cannot change it for another.
inline const PageSet& Pages() {
  static const std::unique_ptr<PageSet> pages = [] {
    const auto files = TemplateFiles();
    auto parsed = PageSet::Parse(files.data(), files.size());
    return parsed ? std::move(*parsed) : nullptr;
  }();
  return *pages;
}

// For literals in tests: the text must be valid RFC 3339, because the parse result is used without
// a check.
inline base::Time At(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

// Each instance has its own folder, log, admin port and clock, and requests go straight to
// ServeHTTP without a socket. The app holds pointers and callbacks into the other members, so it
// is declared last and destroyed first, and an instance must stay where it was built.
class TestDashboard {
 public:
  TestDashboard() {
    // These are only paths; the constructor writes none of the files. A test that needs one calls
    // the matching helper first.
    app.routes_path = dir.Path("routes.json");
    app.handoff_path = dir.Path("handoff.json");
    app.state_path = dir.Path("state");
    app.zone_path = dir.Path("no-zone");
    // Reads the member on each call, so a test moves the clock by assigning to now.
    app.now = [this] { return now; };
    app.log = logs.log();
    app.csp = ContentSecurityPolicy();
    app.pages = &Pages();
    app.catalog_path = dir.Path("catalog.json");
    app.broker_path = dir.Path("broker.json");
    app.pulls.records = dir.Path("records");
    app.pulls.layers = dir.Path("layers.json");
    app.pulls.tmp = dir.Path("tmp");
    app.port = &port;
  }
  // Tasks still running may use the app, the port or the folder, so they have to end before the
  // members are destroyed.
  ~TestDashboard() { app.tasks.Wait(); }

  // The routes table names these apps (and nothing else about them), as once they are installed.
  void Installed(const std::vector<std::string>& names) {
    // Names go into the JSON without escaping, so they must not contain quotes or backslashes. An
    // empty list gives an empty apps array.
    std::string apps;
    for (const std::string& name : names) {
      apps += (apps.empty() ? "" : ",") + std::string(R"({"name":")") + name +
              R"(","address":"10.0.0.2"})";
    }
    dir.WriteFile("routes.json", R"({"apps":[)" + apps + "]}");
  }

  // The catalog record with these entries.
  void Listed(const std::vector<CatalogApp>& apps) {
    Catalog catalog;
    catalog.apps = apps;
    dir.WriteFile("catalog.json", *base::EncodeJson(catalog));
  }

  // A handoff issued `age` before now.
  void Handoff(std::string code, base::Duration age = {}, std::string username = "") {
    // The qualifier is needed because this method's name hides the type of the same name.
    dashboard::Handoff h;
    h.code = std::move(code);
    h.username = std::move(username);
    // With the clock at 12:00, an age of ten minutes gives an issue time of 11:50.
    h.issued.time = now - age;
    dir.WriteFile("handoff.json", *base::EncodeJson(h));
  }

  http::Response Get(std::string_view target, std::string_view cookie = "",
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Serve("GET", target, "", cookie, std::move(headers));
  }

  http::Response Post(std::string_view target, std::string body, std::string_view cookie = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Marks the body as form fields, so handlers can read it through ParseForm.
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return Serve("POST", target, std::move(body), cookie, std::move(headers));
  }

  // Get and Post both end here. The headers are taken by value because the loop moves them into
  // the request.
  http::Response Serve(std::string method, std::string_view target, std::string body,
                       std::string_view cookie,
                       std::vector<std::pair<std::string, std::string>> headers) {
    http::Request request = http::Request::Make(std::move(method), target, std::move(body));
    request.host = "pelmor.local";
    request.header.Set("Host", "pelmor.local");
    request.header.Set("User-Agent", agent);
    if (!cookie.empty()) request.header.Set("Cookie", std::string(cookie));
    for (auto& [key, value] : headers) {
      // A Host of the test's own replaces the default, as the browser's only Host.
      if (key == "Host") {
        // The host is held twice, as a field and as a header, and both must agree. The field is
        // copied first because the next line moves the value away.
        request.host = value;
        request.header.Set(key, std::move(value));
      } else {
        request.header.Add(key, std::move(value));
      }
    }
    return ServeHTTP(app, request);
  }

  // Signs a browser in with a fresh code and returns its "pelmor_session=<token>" cookie.
  std::string SignIn(std::string_view old_cookie = "") {
    // The code is issued at the current test time. A given old cookie travels with the redemption,
    // as from a browser that signed in before.
    Handoff("c0de");
    http::Response r = Get("/?code=c0de", old_cookie);
    return CookieOf(r, "pelmor_session");
  }

  // "name=value" of the Set-Cookie field for `name`, or "".
  static std::string CookieOf(const http::Response& r, std::string_view name) {
    for (const std::string& field : r.header.Values("Set-Cookie")) {
      // The "=" keeps a longer name with the same beginning from matching. The cut at the first
      // semicolon drops the attributes; a field without one is returned whole.
      if (field.starts_with(std::string(name) + "=")) return field.substr(0, field.find(';'));
    }
    return "";
  }

  // Keeps the attributes that CookieOf drops, for tests of the path, lifetime or flags.
  static std::string SetCookieField(const http::Response& r, std::string_view name) {
    for (const std::string& field : r.header.Values("Set-Cookie")) {
      if (field.starts_with(std::string(name) + "=")) return field;
    }
    return "";
  }

  testing::TempDir dir;
  testing::LogCapture logs;
  testing::FakeAdminPort port;
  base::Time now = At("2026-03-09T12:00:00Z");
  std::string agent = "Mozilla/5.0 (X11; Linux x86_64) Chrome/156.0 Safari/537.36";
  App app;
};

}  // namespace pelmor::dashboard::test
