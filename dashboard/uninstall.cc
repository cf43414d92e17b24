/*
 * Shows the uninstall page and carries out the uninstall once it is confirmed. RequestUninstall
 * submits the directive only when confirm is "yes"; success redirects to the app list, and
 * otherwise ShowUninstall renders the page. For an installed app the page tells until when its
 * data would be kept and how much there is; for another app it tells what is already kept.
 */
#include "dashboard/uninstall.h"

#include <algorithm>
#include <kainjow/mustache.hpp>

#include "base/json.h"
#include "base/quote.h"
#include "dashboard/answers.h"
#include "dashboard/asked.h"
#include "dashboard/catalog_view.h"
#include "dashboard/kept.h"
#include "dashboard/pages.h"
#include "dashboard/pull_progress.h"
#include "dashboard/zone.h"
#include "shared/dashboard/records.h"

namespace pelmor::dashboard {
namespace {

// The size is optional on the page, so the question for it gets a bound of its own.
constexpr base::Duration kUninstallPageWait = std::chrono::seconds(10);

// At most what the data and files tiers would keep: every present tier measured, and more than
// nothing in all.
std::string KeptSize(const AppUsage& usage) {
  int64_t sum = 0;
  for (const std::optional<TierUsage>* tier : {&usage.data, &usage.files}) {
    if (!tier->has_value()) continue;
    // One unmeasured tier empties the whole answer, since a partial sum would pass for the full
    // size. With 1 GB of data and 2 GB of files measured, the result is 3.00 GB; history and cache
    // are not added.
    if (!(*tier)->measured) return "";
    sum += (*tier)->current;
  }
  return sum > 0 ? Gb(sum) : "";
}

}  // namespace

http::Response RequestUninstall(App& app, http::Request& request) {
  (void)request.ParseForm();
  const std::string name = request.FormValue("app");
  if (!Knows(app, name)) return NotFoundAnswer();
  const std::vector<std::string> installed = InstalledApps(app);
  UninstallView view;
  view.app = name;
  view.title = AppTitle(app, name);
  view.installed = std::find(installed.begin(), installed.end(), name) != installed.end();
  if (request.FormValue("confirm") == "yes") {
    // The payload is the name alone, or the name, a space and "now", as in "photos now".
    const std::string payload = name + (request.FormValue("now") == "yes" ? " now" : "");
    const Asked asked = Ask(request.context, app, kinds::kAppUninstall, payload);
    app.log("dashboard: uninstall {}: {}", base::Quote(payload), asked.Words());
    if (asked.Done()) return SeeOther(request, "/apps");
    // Falls through to the page, which then shows the reason along with the usual details.
    view.error = asked.Why();
  }
  return ShowUninstall(app, request, std::move(view));
}

http::Response ShowUninstall(App& app, const http::Request& request, UninstallView view) {
  if (view.installed) {
    view.until = KeptUntil(app.now(), Zone(app.files, app.zone_path));
    // A failed question or an undecodable answer only leaves the size out; the page is still
    // rendered.
    const Asked usage = Ask(request.context, app, kinds::kAppUsage, view.app, kUninstallPageWait);
    if (usage.Done()) {
      if (base::Result<AppUsage> u = base::DecodeJson<AppUsage>(usage.outcome.detail)) {
        view.size = KeptSize(*u);
      }
    }
  } else {
    view.kept = KeptOf(app, view.app);
  }
  PageData data = ShellFor("apps");
  data.set("App", view.app);
  data.set("AppTitle", view.title);
  data.set("Installed", view.installed);
  if (!view.until.empty()) data.set("Until", view.until);
  if (!view.size.empty()) data.set("Size", view.size);
  if (view.kept) data.set("Kept", *view.kept);
  if (!view.error.empty()) data.set("Error", view.error);
  return RenderPage(app, "uninstall", std::move(data), "uninstall page");
}

}  // namespace pelmor::dashboard
