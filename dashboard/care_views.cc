/*
 * Builds the care cards, for whole pages and for the fragments that refresh one card. AddCareViews
 * reads the alerts, backup and name states, puts each into the page data and condenses them into
 * the summary behind the status line. CareFragment renders a single card from the same states
 * while it is still changing, and otherwise tells the browser to reload the page.
 */
#include "dashboard/care_views.h"

#include <kainjow/mustache.hpp>

#include "dashboard/alerts.h"
#include "dashboard/answers.h"
#include "dashboard/backup_view.h"
#include "dashboard/backups.h"
#include "dashboard/catalog_view.h"
#include "dashboard/nesk_card.h"
#include "shared/dashboard/records.h"
#include "shared/routes/table.h"

namespace pelmor::dashboard {
namespace {

namespace mustache = kainjow::mustache;

// The apps of the routes table, each of which answers under the household's name.
mustache::data NameApps(const App& app) {
  mustache::data list(mustache::data::type::list);
  // A table that cannot be read gives an empty list, so the page still renders. The shared pointer
  // keeps the table alive during the loop.
  std::shared_ptr<const base::Result<routes::Table>> table = RoutesTable(app);
  if (!*table) return list;
  for (const routes::App& a : (*table)->apps) {
    mustache::data row;
    row.set("App", a.name);
    row.set("Title", TitleOf(a.name));
    list.push_back(row);
  }
  return list;
}

// htmx reloads the whole page on this header, so a finished card stops polling and the rest of the
// page catches up.
http::Response Moved() {
  http::Response response;
  response.status = 204;
  response.header.Set("HX-Refresh", "true");
  return response;
}

http::Response Fragment(const App& app, std::string_view name, std::string_view tmpl,
                        mustache::data data) {
  base::Result<std::string> body = app.pages->Execute(tmpl, std::move(data));
  if (!body) {
    // A template failure reaches the browser as an empty 200; the reason is only in the log.
    app.log("dashboard: fragment {}: {}", name, body.error().message());
    return HtmlAnswer(200, "");
  }
  return HtmlAnswer(200, std::move(*body));
}

}  // namespace

CareSummary AddCareViews(App& app, PageData& data, const http::Request& request,
                         std::string_view section) {
  CareSummary summary;
  const std::optional<AlertsView> alerts = AlertsState(app);
  if (alerts) {
    summary.unreachable = alerts->unreachable;
    summary.attention = alerts->attention.size();
  }
  AddAlertsView(data, alerts);
  const std::optional<BackupView> backup = BackupState(app);
  AddBackupView(data, backup);
  if (section == "backup") {
    // The list is asked for under the request's own context: it may take the host a while.
    if (backup && request.Query().Has("list"))
      AddBackupsCard(data, BackupsCard(request.context, app));
    // Confined to the backup section, so other pages do not use up the one-time notice.
    SayRunEnded(app, backup);
  }
  const std::optional<NeskView> card = NeskFor(app, request);
  AddNeskView(data, card, request);
  if (card && card->resolves == "yes") data.set("NameApps", NameApps(app));
  if (!app.remote_docs.empty()) data.set("RemoteDocs", app.remote_docs);
  // Either step is enough: a backup key not yet marked as saved counts even when the name needs
  // nothing.
  summary.step_owed = AddressOwed(card) || (backup && !backup->key.empty() && !backup->key_saved);
  return summary;
}

std::optional<http::Response> CareFragment(App& app, const http::Request& request,
                                           std::string_view name) {
  if (name == "backups") {
    mustache::data data;
    AddBackupsCard(data, BackupsCard(request.context, app));
    return Fragment(app, name, "backups-card", std::move(data));
  }
  if (name == "schedule") {
    std::optional<BackupView> backup = BackupState(app);
    if (!backup) return NotFoundAnswer();
    // No record at all is not-found, while a record that has come to rest asks for a reload.
    if (!backup->moving) return Moved();
    mustache::data data;
    AddBackupView(data, backup);
    return Fragment(app, name, "schedule-card", std::move(data));
  }
  if (name != "address-card" && name != "address-step") return std::nullopt;
  const std::optional<NeskView> card = NeskFor(app, request);
  // The home page's step also needs the address to be owed, so it can end while the full card
  // would still be refreshing.
  const bool moving = card && card->Refresh() && (name == "address-card" || AddressOwed(card));
  if (!moving) return Moved();
  mustache::data data;
  // The empty section keeps this from listing backups or consuming the run-ended notice.
  AddCareViews(app, data, request, "");
  return Fragment(app, name, name, std::move(data));
}

}  // namespace pelmor::dashboard
