/*
 * Sends each request through a fixed chain of method and path tests and returns the first match's
 * answer, or a 404 at the end. Posts are checked for their origin before the chain starts, and
 * routes that need a signed-in device look it up first and otherwise return the refusal page.
 * ServeHTTP wraps the chain and adds the common headers afterwards, so they also reach the early
 * returns. The order matters wherever an exact path and a prefix overlap.
 */
#include "dashboard/router.h"

#include "dashboard/alerts.h"
#include "dashboard/answers.h"
#include "dashboard/app_cards.h"
#include "dashboard/backup_acts.h"
#include "dashboard/backups.h"
#include "dashboard/care_views.h"
#include "dashboard/catalog_view.h"
#include "dashboard/handlers.h"
#include "dashboard/history.h"
#include "dashboard/home_assistant.h"
#include "dashboard/hops.h"
#include "dashboard/installs.h"
#include "dashboard/nesk_card.h"
#include "dashboard/page_set.h"
#include "dashboard/pages.h"
#include "dashboard/same_origin.h"
#include "dashboard/sections.h"
#include "dashboard/sessions.h"
#include "dashboard/static_files.h"
#include "dashboard/storage.h"
#include "dashboard/uninstall.h"

namespace pelmor::dashboard {
namespace {

http::Response Static(std::string_view type, std::string_view body) {
  http::Response response;
  response.header.Set("Content-Type", std::string(type));
  response.body = std::string(body);
  return response;
}

// The session's device, with the registry it was found in: one read serves the page's device
// list too.
struct SignedIn {
  // Shared ownership keeps this registry alive while a page is built from it, even if a newer one
  // takes its place.
  std::shared_ptr<const Registry> registry;
  Device device;
};
// Gives none both when there is no usable registry and when the request's token matches no device
// in it. Routes whose handlers need the registry or the device use this; the others just ask
// Session for a yes or no.
std::optional<SignedIn> signedIn(const App& app, const http::Request& request) {
  std::shared_ptr<const Registry> registry = CurrentRegistry(app);
  if (!registry) return std::nullopt;
  std::optional<Device> device = DeviceIn(*registry, SessionToken(request));
  if (!device) return std::nullopt;
  return SignedIn{std::move(registry), std::move(*device)};
}

// The routes in their order; `cacheable` is set for the static files, which alone may be kept.
http::Response Route(App& app, http::Request& request, bool& cacheable) {
  const std::string& method = request.method;
  const std::string& path = request.path;
  const bool get = method == "GET";
  const bool post = method == "POST";

  // Stands before the routes so that a refused post changes nothing and cannot even learn whether
  // its path exists. Redeeming at the gate is exempt, since that call comes from the proxy and not
  // from a page.
  if (post && path != "/gate/redeem" && !FromOwnPage(request)) {
    return PlainError("that request did not come from a pelmor page\n", 403);
  }
  // A hop code may arrive on any GET path. If it yields no answer, the request goes on as if it
  // had none: a stale code on `/devices` still shows that page to a signed-in browser.
  if (get && !request.Query().Get("hop").empty()) {
    if (std::optional<http::Response> redeemed = RedeemHop(app, request)) return *redeemed;
  }
  // No method is tested, so HEAD gets the same answer as GET.
  if (path == "/healthz") return http::Response::Text(200, "ok: dashboard up\n");
  if (get) {
    // Set ahead of the three static lookups so their returns carry it, and taken back once none of
    // them matched.
    cacheable = true;
    if (path == "/app.css") return Static("text/css; charset=utf-8", AppCSS());
    if (path == kHtmxPath) return Static("text/javascript; charset=utf-8", HtmxJS());
    // An unknown image name comes back empty and falls through, so `/other.png` ends in the 404
    // below.
    if (std::string_view image = Image(path.substr(1)); path.size() > 1 && !image.empty()) {
      return Static("image/png", image);
    }
    cacheable = false;
  }
  if (get && path.starts_with("/f/")) {
    std::optional<SignedIn> in = signedIn(app, request);
    if (!in) return Refuse(app);
    const std::string_view name = std::string_view(path).substr(3);
    // The care fragments get the first look at the name, and the app fragments answer for whatever
    // they leave.
    if (std::optional<http::Response> care = CareFragment(app, request, name)) return *care;
    return AppFragment(app, request, *in->registry, in->device, name);
  }
  // Must precede the section lookup, which also matches `/`. An empty code counts as none, so
  // `/?code=` shows the ordinary front page.
  if (get && path == "/" && !request.Query().Get("code").empty()) return Redeem(app, request);
  if (get && path == "/hop") return ServeHop(app, request);
  if (get) {
    // A section without a page in the loaded set is passed over here and goes on to the routes
    // below.
    if (const Section* section = FindSection(path); section && app.pages->Has(section->name)) {
      std::optional<SignedIn> in = signedIn(app, request);
      if (!in) return Refuse(app);
      return Render(app, request, section->name, *in->registry, in->device);
    }
  }
  if (get && path.starts_with("/open/")) {
    if (!Session(app, request)) return Refuse(app);
    return OpenGated(app, request, std::string_view(path).substr(6));
  }
  if (post && path == "/open/home-assistant") {
    if (!Session(app, request)) return Refuse(app);
    return OpenHomeAssistant(app, request);
  }
  if (post && path == "/gate/redeem") return GateRedeem(app, request);
  if (get && path == "/gate/check") return GateCheck(app, request);
  if (post && path == "/devices/revoke") {
    if (!Session(app, request)) return Refuse(app);
    return Revoke(app, request);
  }
  if (post && path == "/install") {
    if (!Session(app, request)) return Refuse(app);
    return RequestInstallSet(app, request);
  }
  if (post && path.starts_with("/install/")) {
    if (!Session(app, request)) return Refuse(app);
    // Installing and updating share one handler, and the last argument tells them apart: false
    // here, true for an update.
    return RequestInstall(app, request, std::string_view(path).substr(9), false);
  }
  if (post && path.starts_with("/update/")) {
    if (!Session(app, request)) return Refuse(app);
    return RequestInstall(app, request, std::string_view(path).substr(8), true);
  }
  if (post && path.starts_with("/wish/")) {
    std::optional<SignedIn> in = signedIn(app, request);
    if (!in) return Refuse(app);
    return RequestWish(app, request, *in->registry, in->device, std::string_view(path).substr(6));
  }
  if (get && path.starts_with("/apps/")) {
    std::optional<SignedIn> in = signedIn(app, request);
    if (!in) return Refuse(app);
    const std::string name = AppOfPath(path);
    // Checked after the session, so a signed-out visitor gets the same refusal whether or not the
    // app exists.
    if (name.empty() || !Knows(app, name)) return NotFoundAnswer();
    return ShowApp(app, request, *in->registry, in->device, name);
  }
  if (post && path == "/undo") {
    if (!Session(app, request)) return Refuse(app);
    return RequestUndo(app, request);
  }
  if (post && path == "/cache/clear") {
    if (!Session(app, request)) return Refuse(app);
    return RequestClearCache(app, request);
  }
  // Neither join route asks for a session, because the device that wants to join has none yet.
  if (post && path == "/join") return Ask(app, request);
  if (get && path == "/join") return Wait(app, request);
  if (post && path == "/devices/approve") {
    if (!Session(app, request)) return Refuse(app);
    return Approve(app, request);
  }
  // Has to come before the `/backup/` prefix below, which would otherwise take `folder` for the
  // name of a backup.
  if (get && path == "/backup/folder") {
    if (!Session(app, request)) return Refuse(app);
    return RequestBackupFolder(app, request);
  }
  if (get && path.starts_with("/backup/")) {
    if (!Session(app, request)) return Refuse(app);
    return ShowBackup(app, request, std::string_view(path).substr(8));
  }
  if (post && path.starts_with("/backup/")) {
    if (!Session(app, request)) return Refuse(app);
    return RequestBackup(app, request, std::string_view(path).substr(8));
  }
  if (post && path == "/uninstall") {
    if (!Session(app, request)) return Refuse(app);
    return RequestUninstall(app, request);
  }
  if (post && path == "/alerts/dismiss") {
    if (!Session(app, request)) return Refuse(app);
    return DismissAlert(app, request);
  }
  // The three paths share one session check, and the last return serves the recheck.
  if (post && (path == "/nesk/claim" || path == "/nesk/skip" || path == "/nesk/recheck")) {
    if (!Session(app, request)) return Refuse(app);
    if (path == "/nesk/claim") return RequestNesk(app, request);
    if (path == "/nesk/skip") return SkipNesk(app, request);
    return RecheckNesk(app, request);
  }
  // A known path with the wrong method also ends here, such as HEAD on `/` or POST on `/devices`.
  return NotFoundAnswer();
}

}  // namespace

http::Response ServeHTTP(App& app, http::Request& request) {
  // Starts as false so that a route which says nothing about caching is not stored.
  bool cacheable = false;
  http::Response response = Route(app, request, cacheable);
  response.header.Set("Content-Security-Policy", app.csp);
  if (!cacheable) response.header.Set("Cache-Control", "no-store");
  return response;
}

}  // namespace pelmor::dashboard
