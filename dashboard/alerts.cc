/*
 * Turns the alerts file into rows for the pages and passes a dismissal on to the host. AlertsState
 * checks the host's contact stamp first and reads the records only when the host isn't silent;
 * AddAlertsView then puts the result into the page data. DismissAlert sends the directive and,
 * once it is done, AwaitDismissed watches the same file, so that the page the browser returns to
 * can show the change.
 */
#include "dashboard/alerts.h"

#include <algorithm>
#include <kainjow/mustache.hpp>

#include "base/json.h"
#include "base/rfc3339.h"
#include "dashboard/answers.h"
#include "dashboard/asked.h"
#include "dashboard/directives.h"
#include "dashboard/when_words.h"
#include "dashboard/zone.h"

namespace pelmor::dashboard {
namespace {

namespace mustache = kainjow::mustache;

constexpr size_t kRecentRows = 10;

// The record's time is kept twice: with its own offset to name the record in a dismissal, and in
// the household's zone for reading.
AlertRow RowOf(const notify::Record& r, const tz::Location& zone) {
  return AlertRow{r.key,
                  base::FormatRFC3339Nano(r.at),
                  DayClockWords(r.at.time, zone),
                  r.severity,
                  r.kind == notify::kResolved,
                  r.kind == notify::kEvent,
                  r.title,
                  r.body};
}

mustache::data RowsData(const std::vector<AlertRow>& rows) {
  mustache::data list(mustache::data::type::list);
  for (const AlertRow& row : rows) {
    mustache::data d;
    d.set("Key", row.key);
    d.set("At", row.at);
    d.set("When", row.when);
    // Left unset when empty, so a template section on it is skipped.
    if (!row.severity.empty()) d.set("Severity", row.severity);
    d.set("Info", row.severity == notify::kInfo);
    d.set("Resolved", row.resolved);
    d.set("Event", row.event);
    d.set("Title", row.title);
    if (!row.body.empty()) d.set("Body", row.body);
    list.push_back(d);
  }
  return list;
}

}  // namespace

std::optional<std::vector<notify::Record>> ReadAlerts(const App& app) {
  auto records = app.files.DecodedJson<std::vector<notify::Record>>(app.alerts_path);
  if (!*records) return std::nullopt;
  return **records;
}

std::optional<AlertsView> AlertsState(const App& app) {
  const tz::Location zone = Zone(app.files, app.zone_path);
  if (std::optional<base::Time> heard = app.files.ModTime(app.host_contact_path)) {
    // Exactly 60 seconds still shows the list. A stamp ahead of the clock gives a negative age and
    // passes, and a missing stamp skips the check.
    if (app.now() - *heard > kHostSilence) {
      AlertsView silent;
      silent.unreachable = DayClockWords(*heard, zone);
      return silent;
    }
  }
  std::optional<std::vector<notify::Record>> records = ReadAlerts(app);
  if (!records) return std::nullopt;
  AlertsView view;
  for (const notify::Record& r : notify::Attention(*records)) {
    view.attention.push_back(RowOf(r, zone));
  }
  // Walks back from the end of the file, which holds the newest record. Resolved and dismissed
  // records count too, unlike in the attention list.
  for (auto it = records->rbegin(); it != records->rend() && view.recent.size() < kRecentRows;
       ++it) {
    view.recent.push_back(RowOf(*it, zone));
  }
  return view;
}

void AwaitDismissed(const App& app, const base::Context& ctx, const std::string& key,
                    base::Time at) {
  AwaitView(ctx, app.view_wait, [&] {
    std::optional<std::vector<notify::Record>> records = ReadAlerts(app);
    // An unreadable file proves nothing about the alert, so the wait goes on.
    if (!records) return false;
    const std::vector<notify::Record> attention = notify::Attention(*records);
    // Both key and time must match, so a later alert under the same key doesn't prolong the wait.
    return std::none_of(attention.begin(), attention.end(),
                        [&](const notify::Record& r) { return r.key == key && r.at.time == at; });
  });
}

http::Response DismissAlert(App& app, http::Request& request) {
  (void)request.ParseForm();
  const std::string key = request.FormValue("key");
  base::Result<base::OffsetTime> at = base::ParseRFC3339WithOffset(request.FormValue("at"));
  if (key.empty() || !at) return PlainError("an alert is named by its key and time", 400);
  base::Result<std::string> payload = base::EncodeJson(api::AlertDismiss{key, *at});
  if (!payload) return PlainError(payload.error().message(), 500);
  const Asked asked = Ask(request.context, app, kinds::kAlertDismiss, std::move(*payload));
  // Only an act that was done is worth waiting for. An error or another outcome is logged and the
  // browser is still sent back, where the alert may remain.
  if (asked.error) {
    app.log("dashboard: dismiss {}: {}", key, asked.error->message());
  } else if (asked.Done()) {
    AwaitDismissed(app, request.context, key, at->time);
  } else {
    app.log("dashboard: dismiss {}: {}", key, asked.outcome.detail);
  }
  return Back(request);
}

void AddAlertsView(PageData& data, const std::optional<AlertsView>& view) {
  // Without a view "Alerts" stays unset, which differs from a view with two empty lists: that one
  // sets an empty object.
  if (!view) return;
  mustache::data alerts;
  if (!view->unreachable.empty()) alerts.set("Unreachable", view->unreachable);
  // Flags beside the lists: a section over a list repeats, and the cards frame their lists once.
  if (!view->attention.empty()) {
    alerts.set("Needs", true);
    alerts.set("Attention", RowsData(view->attention));
  }
  if (!view->recent.empty()) {
    alerts.set("HasRecent", true);
    alerts.set("Recent", RowsData(view->recent));
  }
  data.set("Alerts", alerts);
}

}  // namespace pelmor::dashboard
