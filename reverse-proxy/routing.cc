/*
 * Turns a parsed table into the look-up by host name that requests are routed by, and sums it up
 * in one line for people. An app whose target cannot be used is still entered under its hosts,
 * without `to`, so its names stay claimed and do not fall through to the fallback.
 */
#include "reverse-proxy/routing.h"

#include <algorithm>
#include <vector>

#include "base/quote.h"

namespace pelmor::reverseproxy {

std::shared_ptr<const Routing> newRouting(routes::Table table, const base::Logf& log) {
  auto routing = std::make_shared<Routing>();
  for (const routes::App& app : table.apps) {
    Route route{.name = app.name, .gate = app.gate, .gate_header = app.gate_header};
    if (const routes::Route* named = app.FindRoute("name")) {
      auto target = app.Resolve(named->to);
      // A failed Resolve is carried over as a failed parse, so one branch logs both kinds of
      // error.
      auto url =
          target ? http::ParseUrl(*target) : base::Result<http::Url>(base::Fail(target.error()));
      if (url) {
        route.to = *std::move(url);
      } else {
        log("reverse-proxy: {} has an unusable route {} ({}); routing its name to nothing",
            app.name, base::Quote(named->to), url.error().message());
      }
    }
    for (const std::string& host : app.hosts) routing->by_host[routes::Normalise(host)] = route;
  }
  // Moved last, because the loop above reads the apps in place.
  routing->table = std::move(table);
  return routing;
}

std::string describe(const Routing& routing) {
  if (routing.table.apps.empty()) return "no apps routed";
  std::vector<std::string> names;
  for (const routes::App& app : routing.table.apps) names.push_back(app.name);
  std::sort(names.begin(), names.end());
  std::string text = fmt::format("{} app(s) routed:", names.size());
  for (const std::string& name : names) text += " " + name;
  return text;
}

}  // namespace pelmor::reverseproxy
