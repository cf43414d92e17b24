/*
 * Serves the page fragments that htmx asks for again while something is moving, and handles the
 * wish button. AppFragment draws a card while its work goes on and otherwise answers with settled,
 * which reloads the page and so ends the asking. RequestWish submits a directive, waits for the
 * catalog to show it and then draws the card from a fresh view.
 */
#include "dashboard/app_cards.h"

#include <kainjow/mustache.hpp>

#include "dashboard/admin_port.h"
#include "dashboard/answers.h"
#include "dashboard/catalog_view.h"
#include "dashboard/directives.h"
#include "dashboard/history.h"
#include "dashboard/home_view.h"
#include "dashboard/page_set.h"
#include "dashboard/storage.h"

namespace pelmor::dashboard {
namespace {

// The card's template over `data`; a template error is logged under `what`.
http::Response card(const App& app, std::string_view what, std::string_view name, PageData data) {
  base::Result<std::string> html = app.pages->Execute(name, std::move(data));
  if (!html) {
    app.log("dashboard: {}: {}", what, html.error().message());
    // The status stays 200 with an empty body, so a broken template costs one card and not the
    // page.
    return HtmlAnswer(200, "");
  }
  return HtmlAnswer(200, std::move(*html));
}

// htmx reloads the whole page on HX-Refresh, so the 204 needs no body.
http::Response settled() {
  http::Response response;
  response.status = 204;
  response.header.Set("HX-Refresh", "true");
  return response;
}

}  // namespace

http::Response AppFragment(App& app, http::Request& request, const Registry& registry,
                           const Device& device, std::string_view name) {
  const std::string what = "fragment " + std::string(name);
  // Handled before the query is read, since this fragment covers all the apps and names none.
  if (name == "apps-running") {
    const HomeView view = BuildHomeView(app, request, registry, device);
    if (!view.AppsMoving()) return settled();
    PageData data;
    AddHomeView(data, view);
    return card(app, what, "apps-running", std::move(data));
  }
  if (name != "app" && name != "install" && name != "storage" && name != "history") {
    return NotFoundAnswer();
  }
  const http::Values query = request.Query();
  const std::string asked = query.Get("app");
  if (!Knows(app, asked)) return NotFoundAnswer();
  if (name == "history") {
    // Bounds the history lookup to ten seconds, or less if the request ends sooner.
    auto [ctx, cancel] = base::WithTimeout(request.context, std::chrono::seconds(10));
    const HistoryView history = History(app, ctx, asked);
    cancel();
    if (!history.refresh) return settled();
    return card(app, what, "history-card", HistoryData(history));
  }
  if (name == "storage") {
    // The card decides for itself whether to ask again.
    return card(app, what, "storage-card", StorageData(Storage(app, request.context, asked)));
  }
  const HomeView view = BuildHomeView(app, request, registry, device);
  const AppView* found = view.Find(asked);
  if (found == nullptr) return NotFoundAnswer();
  // "install" settles once no install runs. "app" goes on while Home Assistant is still starting,
  // even after its install has ended.
  if (!found->InstallRunning() && (name == "install" || !found->HaStarting())) return settled();
  AppView shown = *found;
  shown.here = name == "app" && query.Has("here");
  return card(app, what, name == "app" ? "app-card" : "installing", AppData(shown));
}

// An app that isn't listed at the moment counts as not there yet, so the wait goes on until the
// entry returns with the wanted flag or the time is up.
void AwaitCatalog(const App& app, const base::Context& ctx, std::string_view name, bool wanted) {
  AwaitView(ctx, app.view_wait, [&] {
    std::optional<CatalogApp> entry = Listed(app, name);
    return entry && entry->wished == wanted;
  });
}

http::Response RequestWish(App& app, http::Request& request, const Registry& registry,
                           const Device& device, std::string_view name) {
  // Read before the directive is sent, because the wait below needs the old flag: if it was false,
  // the catalog must come to show true.
  const std::optional<CatalogApp> entry = Listed(app, name);
  if (!entry) return NotFoundAnswer();
  auto [ctx, cancel] = base::WithTimeout(request.context, kinds::kWish.wait);
  // A missing port becomes an ordinary error, so it is logged like a failed submission.
  base::Result<api::DirectiveOutcome> outcome =
      app.port ? app.port->Submit(ctx, {{}, std::string(kinds::kWish.kind), std::string(name)})
               : base::Result<api::DirectiveOutcome>(base::Fail(base::Error(kErrNoAdminPort)));
  cancel();
  if (!outcome) {
    app.log("dashboard: wish {}: {}", name, outcome.error().message());
  } else if (outcome->state == api::kStateDone) {
    // Waits on the request's own context, since the one for the directive has been cancelled.
    AwaitCatalog(app, request.context, name, !entry->wished);
  } else {
    app.log("dashboard: wish {}: {}", name, outcome->detail);
  }
  // A plain form post gets a redirect; htmx gets just the card to swap in.
  if (request.header.Get("HX-Request").empty()) return Back(request);
  // Built after the wait, so the card shows the new wish once the catalog has it. After a failure
  // it shows the state as it stands.
  const HomeView view = BuildHomeView(app, request, registry, device);
  const AppView* found = view.Find(name);
  if (found == nullptr) return NotFoundAnswer();
  return card(app, "wish card", found->available ? "available-card" : "soon-card", AppData(*found));
}

}  // namespace pelmor::dashboard
