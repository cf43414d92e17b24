/*
 * Starts app installs in the background and reports how they stand. A request is checked against
 * the catalog, recorded in app.installs under app.mu and answered at once, while a task sends the
 * directive through app.port. When the outcome arrives the task marks the record done and claims
 * the apps that need it. InstallState turns a record into what a page shows and drops it once it
 * has nothing more to say. A record that is not done means an install is running, and that is what
 * stops a second one.
 */
#include "dashboard/installs.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <stop_token>
#include <vector>

#include "base/read_file.h"
#include "base/strings.h"
#include "base/tz/layouts.h"
#include "dashboard/account.h"
#include "dashboard/admin_port.h"
#include "dashboard/answers.h"
#include "dashboard/catalog_view.h"
#include "dashboard/directives.h"
#include "dashboard/home_assistant.h"
#include "dashboard/mealie.h"
#include "dashboard/zone.h"

namespace pelmor::dashboard {
namespace {

// Sends the install under a context of its own: the browser has its answer already.
base::Result<api::DirectiveOutcome> sendInstall(App& app, std::string payload) {
  if (app.port == nullptr) return base::Fail(base::Error(kErrNoAdminPort));
  // The timeout hangs off Background and not the task's context, so stopping the dashboard does
  // not cancel the directive; only kAppInstall.wait bounds it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kinds::kAppInstall.wait);
  base::Result<api::DirectiveOutcome> outcome = app.port->Submit(
      ctx, api::Directive{{}, std::string(kinds::kAppInstall.kind), std::move(payload)});
  cancel();
  return outcome;
}

// Home Assistant makes an owner of whoever asks first, and Mealie's first account keeps its
// published password until someone signs in through the gate; any device on the home network
// (or app in the guest) can reach them meanwhile: claim each as soon as it is there.
void claimAfterInstall(App& app, const base::Context& ctx, const std::string& name) {
  if (name == "home-assistant") {
    if (ReadAccount(app)) ClaimHomeAssistant(app, ctx);
    return;
  }
  if (name != "mealie") return;
  base::Result<std::string> text = base::ReadFile(app.routes_path);
  base::Result<routes::Table> table =
      text ? routes::Parse(*text) : base::Result<routes::Table>(base::Fail(text.error()));
  // `entry` points into `table`, so the table must stay alive until MealieUser has returned.
  const routes::App* entry = table ? table->Get(name) : nullptr;
  if (entry == nullptr) {
    app.log("dashboard: mealie user: {}",
            table ? std::string("mealie is not in the routes table") : table.error().message());
    return;
  }
  if (base::Result<std::string> user = MealieUser(app, base::Context::Background(), *entry);
      !user) {
    app.log("dashboard: mealie user: {}", user.error().message());
  }
}

void runInstall(App& app, const base::Context& ctx, const std::string& name, bool update) {
  base::Result<api::DirectiveOutcome> outcome = sendInstall(app, name);
  {
    // The lock is taken only after the directive has ended. Holding it across that wait would
    // block each page that reads app.installs.
    std::lock_guard lock(app.mu);
    Install& record = app.installs[name];
    record.done = true;
    if (!outcome) {
      record.failed = true;
      record.detail = outcome.error().message();
    } else if (outcome->state != api::kStateDone) {
      record.failed = true;
      record.detail = outcome->detail;
    }
  }
  app.log("dashboard: install {} (update={}): {}", name, update, OutcomeWords(outcome));
  if (outcome && outcome->state == api::kStateDone) claimAfterInstall(app, ctx, name);
}

// Which app of the set failed, and why; none when the outcome says all went well.
struct SetFailure {
  size_t index = 0;
  std::string reason;
};
std::optional<SetFailure> failureOf(const std::vector<std::string>& set,
                                    const base::Result<api::DirectiveOutcome>& outcome) {
  // With no outcome at all nothing tells how far the host got, so the first app takes the blame
  // and the rest count as untried.
  if (!outcome) return SetFailure{0, outcome.error().message()};
  if (outcome->state == api::kStateDone) return std::nullopt;
  SetFailure failure{0, outcome->detail};
  std::string_view rest = outcome->detail;
  // For the set files, mealie and the detail "installed files; mealie: pull failed", the text
  // after "; " starts with "mealie: ", giving index 1 and the reason "pull failed". A detail of
  // another shape stays whole and is put on the first app.
  if (size_t cut = rest.find("; "); rest.starts_with("installed ") && cut != rest.npos) {
    rest = rest.substr(cut + 2);
    for (size_t i = 0; i < set.size(); ++i) {
      const std::string head = set[i] + ": ";
      if (rest.starts_with(head)) failure = {i, std::string(rest.substr(head.size()))};
    }
  }
  return failure;
}

void runInstallSet(App& app, const base::Context& ctx, const std::vector<std::string>& set) {
  // The names travel as one directive, in order and parted by spaces, such as "files mealie".
  // failureOf relies on that same order.
  base::Result<api::DirectiveOutcome> outcome = sendInstall(app, base::Join(set, " "));
  {
    std::lock_guard lock(app.mu);
    const std::optional<SetFailure> failure = failureOf(set, outcome);
    for (size_t i = 0; i < set.size(); ++i) {
      // Apps before the failed one are marked done without a failure, and those after it lose
      // their record and can be asked for again.
      if (failure && i > failure->index) {
        app.installs.erase(set[i]);  // never tried
        continue;
      }
      Install& record = app.installs[set[i]];
      record.done = true;
      if (failure && i == failure->index) {
        record.failed = true;
        record.detail = failure->reason;
      }
    }
  }
  app.log("dashboard: install [{}]: {}", fmt::join(set, " "), OutcomeWords(outcome));
  const std::optional<SetFailure> failure = failureOf(set, outcome);
  // Only apps that were installed are claimed: with a failure at index 1 of three that is the
  // first alone, and with none it is the whole set.
  for (size_t i = 0; i < set.size() && (!failure || i < failure->index); ++i) {
    claimAfterInstall(app, ctx, set[i]);
  }
}

}  // namespace

std::string InstallView::Phase() const {
  if (waiting) return "Waiting";
  // No progress to show and a finished download both read as "Installing".
  if (!progress || progress->received) return "Installing";
  return "Downloading";
}

std::optional<InstallView> InstallState(App& app, std::string_view name, bool installed,
                                        bool offered) {
  Install record;
  {
    std::lock_guard lock(app.mu);
    auto it = app.installs.find(std::string(name));
    if (it == app.installs.end()) return std::nullopt;
    // A finished record is dropped once the app is seen installed. It stays after a failure, so
    // the reason can be shown, and after an update the catalog still offers, where `updated`
    // reports it as done.
    if (it->second.done && !it->second.failed && installed && !(it->second.update && offered)) {
      app.installs.erase(it);
      return std::nullopt;
    }
    // A copy is taken so that the file reads below run without the lock.
    record = it->second;
  }
  InstallView view;
  view.running = !record.done;
  view.update = record.update;
  view.updated = record.done && record.update && !record.failed;
  view.failed = record.failed;
  view.detail = record.detail;
  if (!base::IsZero(record.started)) {
    view.since = tz::FormatClock(Zone(app.files, app.zone_path).At(record.started));
  }
  if (view.running && record.set) {
    // An app of a running set that is already installed shows as plain installed, though its
    // record is not done until the whole set ends.
    if (installed) return std::nullopt;
    const std::vector<std::string> routed = RoutedNames(app.routes_path);
    // An app waits while any app ahead of it lacks a route. In files, mealie, open with only files
    // routed, mealie is being worked on and open waits.
    for (const std::string& ahead : *record.set) {
      if (ahead == name) break;
      if (std::find(routed.begin(), routed.end(), ahead) == routed.end()) view.waiting = true;
    }
  }
  if (view.running && !view.waiting) view.progress = PullProgress(app.pulls, name);
  return view;
}

http::Response RequestInstall(App& app, http::Request& request, std::string_view name,
                              bool update) {
  const std::optional<CatalogApp> entry = Listed(app, name);
  if (update && (!entry || !entry->update)) {
    return PlainError("the catalog offers no update for that app", 404);
  }
  if (!update && (!entry || !entry->available)) {
    return PlainError("the catalog has no manifest for that app", 404);
  }
  bool start = false;
  {
    std::lock_guard lock(app.mu);
    auto it = app.installs.find(std::string(name));
    // A repeated request while the install runs starts nothing and gets the same answer. A
    // finished record is replaced whole, which also clears an earlier failure.
    if (it == app.installs.end() || it->second.done) {
      Install record;
      record.started = app.now();
      record.update = update;
      app.installs[std::string(name)] = record;
      start = true;
    }
  }
  if (start) {
    // The name is copied because the view may not outlive the request; `app` is held by reference
    // and must outlive the task.
    app.tasks.Go([&app, name = std::string(name), update](std::stop_token stop) {
      // The waits after the install end when the dashboard stops.
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      // If the stop was requested already, the callback runs at once, so the context is cancelled
      // before the install begins.
      std::stop_callback on_stop(stop, [&cancel] { cancel(); });
      runInstall(app, ctx, name, update);
      cancel();
    });
  }
  return Back(request);
}

http::Response RequestInstallSet(App& app, http::Request& request) {
  (void)request.ParseForm();
  std::vector<std::string> set;
  if (const std::vector<std::string>* asked = request.Form().Find("app")) {
    // The catalog is read once, so each name is judged against the same state. Names it does not
    // offer and repeats are dropped without an error.
    const std::optional<Catalog> catalog = CatalogState(app);
    for (const std::string& name : *asked) {
      const std::optional<CatalogApp> entry = Listed(catalog, name);
      if (!entry || !entry->available) continue;
      if (std::find(set.begin(), set.end(), name) == set.end()) set.push_back(name);
    }
  }
  if (set.empty()) {
    return PlainError("pick at least one app the catalog has a manifest for", 400);
  }
  // Moves "files" to the front and keeps the others in the order asked: mealie, files, open
  // becomes files, mealie, open.
  std::stable_partition(set.begin(), set.end(), [](const std::string& n) { return n == "files"; });
  {
    std::lock_guard lock(app.mu);
    // The whole set is checked before any record is written, under one hold of the lock, so a
    // single running app leaves everything as it was.
    for (const std::string& name : set) {
      auto it = app.installs.find(name);
      if (it != app.installs.end() && !it->second.done) return Back(request);
    }
    for (const std::string& name : set) {
      Install record;
      record.started = app.now();
      // Each record carries the full set, from which InstallState works out which apps are ahead.
      record.set = set;
      app.installs[name] = record;
    }
  }
  app.tasks.Go([&app, set](std::stop_token stop) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::stop_callback on_stop(stop, [&cancel] { cancel(); });
    runInstallSet(app, ctx, set);
    cancel();
  });
  return Back(request);
}

}  // namespace pelmor::dashboard
