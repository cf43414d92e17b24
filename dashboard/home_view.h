// The page model of the section pages and fragments: the apps (catalog, routes table and the
// installs in memory) and the trusted devices. The alerts, name and backup cards add their parts
// beside them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/http/request.h"
#include "dashboard/app.h"
#include "dashboard/installs.h"
#include "dashboard/page_set.h"
#include "dashboard/sessions.h"

namespace pelmor::dashboard {

// One row of the devices page.
struct DeviceView {
  std::string id;
  std::string label;
  std::string agent;
  std::string added;  // "9 Mar 2026" in the household's zone
  bool this_device = false;
};

// Home Assistant's line: where the household opens it and how far it has come.
struct HaView {
  std::string host;  // the name the browser reaches it by
  std::string url;   // its front page under that name
  bool reachable = false;
  bool running = false;
  bool onboarded = false;
};

// One app as the cards show it.
struct AppView {
  std::string name;
  std::string title;
  std::string functionality;
  std::string description;
  std::string homepage;  // only http(s)
  std::string icon;      // only http(s) or a data: image
  bool available = false;
  bool wished = false;
  bool installed = false;
  bool gated = false;  // behind the access gate, with a page of its own to open
  bool preselected = false;
  std::string running;  // the installed version
  std::string offer;    // the catalog's version, when it offers an update
  std::optional<InstallView> install;
  std::optional<HaView> ha;  // only on Home Assistant, when the routes table places it
  bool here = false;         // drawn on the app's own page
  // The day its kept copy goes, for an app uninstalled with one.
  std::string kept_until;

  bool InstallRunning() const { return install && install->running; }
  bool Offering() const { return !offer.empty() && !InstallRunning(); }
  // Home Assistant is installed and its core does not run yet.
  bool HaStarting() const { return installed && ha && !ha->running; }
};

struct HomeView {
  std::string stage;  // "choose", "installing" or "running"
  std::vector<AppView> apps;
  int installed_count = 0;
  bool catalog = false;
  // Where the host looks for the catalog, while it has read none: nothing is reachable there.
  std::string catalog_sought;
  std::optional<size_t> installing;  // the index in apps of the first install under way
  std::vector<DeviceView> devices;
  // What the care cards tell the status line: the host's last word when it is silent, the alerts
  // that need attention, and whether a household step (the name, the key) is owed.
  std::string unreachable;
  size_t attention = 0;
  bool step_owed = false;

  std::vector<const AppView*> Installable() const;
  std::vector<const AppView*> Soon() const;
  std::vector<const AppView*> HomeApps() const;
  std::vector<const AppView*> Suggested() const;
  std::string AppsTitle() const;
  bool AppsMoving() const;
  std::string Heading() const;
  std::string Status() const;
  const AppView* Find(std::string_view name) const;
};

// The model for the browser of `device`, over the registry as this request read it. Home
// Assistant, when installed, is asked within 10 s of the request's context.
HomeView BuildHomeView(App& app, const http::Request& request, const Registry& registry,
                       const Device& device);

// The model's members as the templates name them.
void AddHomeView(PageData& data, const HomeView& view);
// One app's members, for a card alone.
PageData AppData(const AppView& view);

}  // namespace pelmor::dashboard
