/*
 * Builds whole pages by filling a template model and running a named template of the app's page
 * set over it. ShellData makes the members the page frame reads, each page adds its own, and the
 * finished model is moved into the renderer. A template that fails is logged and leaves an empty
 * body, so the answer's status stays 200.
 */
#include "dashboard/pages.h"

#include <kainjow/mustache.hpp>

#include "dashboard/answers.h"
#include "dashboard/care_views.h"
#include "dashboard/home_view.h"
#include "dashboard/kept.h"
#include "dashboard/page_set.h"
#include "dashboard/scripts.h"
#include "dashboard/sections.h"
#include "dashboard/static_files.h"

namespace pelmor::dashboard {
namespace {

namespace mustache = kainjow::mustache;

// What "head" and "foot" read, beside the page's own model. Mustache takes any text as true, so
// a value that is empty is left out rather than set empty.
mustache::data ShellData(std::string_view section, bool refresh) {
  mustache::data data;
  data.set("theme", std::string(ThemeScript()));
  data.set("drawer", std::string(DrawerScript()));
  data.set("htmx", std::string(kHtmxPath));
  if (!section.empty()) {
    data.set("Section", std::string(section));
    // `Current` holds one key, the section's own name: for "devices" only `Current.devices` is
    // true, and the other sections read as false by being absent.
    mustache::data current;
    current.set(std::string(section), true);
    data.set("Current", current);
  }
  if (std::string_view title = SectionTitle(section); !title.empty()) {
    data.set("Title", std::string(title));
  }
  // Only the join page asks for this, and only while it has a code to show.
  if (refresh) data.set("Refresh", "5");
  return data;
}

std::string Execute(const App& app, std::string_view name, mustache::data data) {
  base::Result<std::string> page = app.pages->Execute(name, std::move(data));
  if (!page) {
    app.log("dashboard: render {}: {}", name, page.error().message());
    return "";
  }
  // `*page` is an lvalue here, so without the move the whole page would be copied.
  return std::move(*page);
}

}  // namespace

http::Response Render(App& app, const http::Request& request, std::string_view name,
                      const Registry& registry, const Device& device) {
  mustache::data data = ShellData(name, false);
  HomeView view = BuildHomeView(app, request, registry, device);
  if (name == "apps") ReadKept(app, view.apps);
  const CareSummary care = AddCareViews(app, data, request, name);
  // What the care views found has to be in the view before AddHomeView turns it into members of
  // the model.
  view.unreachable = care.unreachable;
  view.attention = care.attention;
  view.step_owed = care.step_owed;
  AddHomeView(data, view);
  return HtmlAnswer(200, Execute(app, name, std::move(data)));
}

PageData ShellFor(std::string_view section) { return ShellData(section, false); }

http::Response RenderPage(const App& app, std::string_view name, PageData data,
                          std::string_view what) {
  base::Result<std::string> page = app.pages->Execute(name, std::move(data));
  if (!page) {
    app.log("dashboard: {}: {}", what, page.error().message());
    return HtmlAnswer(200, "");
  }
  return HtmlAnswer(200, std::move(*page));
}

std::string RefusedPage(const App& app) { return Execute(app, "refused", ShellData("", false)); }

std::string TurnedAwayPage(const App& app, std::string_view why, bool approving) {
  mustache::data data = ShellData(approving ? "devices" : "", false);
  std::string line(why);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  data.set("Why", line);
  // One of the two is set, and the absent one reads as false in the template.
  data.set(approving ? "Approving" : "Arriving", true);
  return Execute(app, "turned-away", std::move(data));
}

std::string JoinPage(const App& app, std::string_view code) {
  mustache::data data = ShellData("", !code.empty());
  if (code.empty()) {
    data.set("Expired", true);
  } else {
    // "123456" becomes "123 456". A code needs at least three characters, since `substr(3)` throws
    // on a shorter one.
    data.set("Code", std::string(code.substr(0, 3)) + " " + std::string(code.substr(3)));
  }
  return Execute(app, "join", std::move(data));
}

}  // namespace pelmor::dashboard
