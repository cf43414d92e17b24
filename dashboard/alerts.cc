#include "dashboard/alerts.h"

#include <sys/stat.h>

#include <algorithm>
#include <kainjow/mustache.hpp>

#include "base/json.h"
#include "base/read_file.h"
#include "base/rfc3339.h"
#include "dashboard/when_words.h"
#include "dashboard/zone.h"

namespace pelmor::dashboard {
namespace {

namespace mustache = kainjow::mustache;

constexpr size_t kRecentRows = 10;
constexpr base::Duration kPollEvery = std::chrono::milliseconds(200);

// The stamp's modification time; nothing when there is no stamp.
std::optional<base::Time> StampTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return base::Time(std::chrono::duration_cast<base::Duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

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
  base::Result<std::string> text = base::ReadFile(app.alerts_path);
  if (!text) return std::nullopt;
  auto records = base::DecodeJson<std::vector<notify::Record>>(*text);
  if (!records) return std::nullopt;
  return std::move(*records);
}

std::optional<AlertsView> AlertsState(const App& app) {
  const tz::Location zone = Zone(app.zone_path);
  if (std::optional<base::Time> heard = StampTime(app.host_contact_path)) {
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
  for (auto it = records->rbegin(); it != records->rend() && view.recent.size() < kRecentRows;
       ++it) {
    view.recent.push_back(RowOf(*it, zone));
  }
  return view;
}

void AwaitDismissed(const App& app, const base::Context& ctx, const std::string& key,
                    base::Time at) {
  // A deadline on the steady clock: the wait is real time, whatever the page's clock says.
  const auto deadline = std::chrono::steady_clock::now() + app.view_wait;
  for (;;) {
    if (std::optional<std::vector<notify::Record>> records = ReadAlerts(app)) {
      const std::vector<notify::Record> attention = notify::Attention(*records);
      if (std::none_of(attention.begin(), attention.end(),
                       [&](const notify::Record& r) { return r.key == key && r.at.time == at; })) {
        return;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
    if (!ctx.WaitFor(kPollEvery)) return;
  }
}

void AddAlertsView(PageData& data, const std::optional<AlertsView>& view) {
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
