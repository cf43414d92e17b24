// The household's alerts as the pages show them: the ones that need attention, the latest ten,
// or, when the host has gone quiet, only the warning that it is not answering.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/time.h"
#include "dashboard/app.h"
#include "dashboard/page_set.h"
#include "shared/notify/alert.h"

namespace pelmor::dashboard {

// Past this much silence the alert list may be stale, so it is not shown.
inline constexpr base::Duration kHostSilence = std::chrono::seconds(60);

struct AlertRow {
  std::string key;
  std::string at;    // RFC 3339 in the record's own offset, sent back unchanged by the dismissal
  std::string when;  // "9 Mar 07:30" in the household's zone
  std::string severity;
  bool resolved = false;
  bool event = false;
  std::string title;
  std::string body;
};

struct AlertsView {
  std::string unreachable;  // when set, the time the host was last heard from; the rest is empty
  std::vector<AlertRow> attention;
  std::vector<AlertRow> recent;  // the ten newest, newest first
};

// The alerts file's records, or nothing when it is missing or does not decode.
std::optional<std::vector<notify::Record>> ReadAlerts(const App& app);

std::optional<AlertsView> AlertsState(const App& app);

// Waits, up to the app's view wait, until no alert needing attention is (key, at); never fails.
void AwaitDismissed(const App& app, const base::Context& ctx, const std::string& key,
                    base::Time at);

// POST "/alerts/dismiss" (form values "key" and "at"): asks the host to dismiss the record and
// waits for the file to show it; back to the page in every case.
http::Response DismissAlert(App& app, http::Request& request);

// The model's `Alerts` member, left out when there is no view.
void AddAlertsView(PageData& data, const std::optional<AlertsView>& view);

}  // namespace pelmor::dashboard
