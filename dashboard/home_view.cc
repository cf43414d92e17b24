/*
 * Builds the model behind the home, apps and devices pages and turns it into template data.
 * BuildHomeView takes the device rows from a cache in App, lists the catalog's apps and then the
 * installed ones it lacks, adds gate and install state, and derives the stage. AddHomeView reads
 * titles, status and filtered lists off the finished model. Those lists hold pointers into
 * view.apps, which must not change while they are in use. BuildHomeView leaves unreachable,
 * attention and step_owed at their defaults, so Status tells of them only if they are set before
 * AddHomeView.
 */
#include "dashboard/home_view.h"

#include <algorithm>
#include <kainjow/mustache.hpp>
#include <map>

#include "base/time.h"
#include "base/tz/layouts.h"
#include "dashboard/catalog_view.h"
#include "dashboard/device_label.h"
#include "dashboard/home_assistant.h"
#include "dashboard/hops.h"
#include "dashboard/zone.h"

namespace pelmor::dashboard {

namespace mustache = kainjow::mustache;

namespace {

// Mustache takes any text as true: an empty value is left out rather than set empty.
void setText(mustache::data& data, const std::string& key, const std::string& value) {
  if (!value.empty()) data.set(key, value);
}

// Two browsers of one kind added on one day would read alike: their rows add the clock time the
// registry records, to the second when the minute is shared too.
void setApart(std::vector<DeviceView>& views, const std::vector<Device>& devices,
              const tz::Location& zone) {
  // Rows alike are found by grouping, not by comparing every row with every other: a household
  // of one browser kind added on one day would make that quadratic in the registry.
  const std::vector<std::string> days = [&] {
    // The days are copied because the map below keys on string views while the last loop appends
    // to `added`. A view into `added` itself could dangle or change its order under the map.
    std::vector<std::string> added;
    for (const DeviceView& v : views) added.push_back(v.added);
    return added;
  }();
  std::map<std::pair<std::string_view, std::string_view>, std::vector<size_t>> alike;
  for (size_t i = 0; i < views.size(); ++i) alike[{views[i].label, days[i]}].push_back(i);
  for (const auto& [key, rows] : alike) {
    if (rows.size() < 2) continue;
    std::vector<tz::CivilTime> ats;
    std::map<std::string, int> per_minute;
    std::vector<std::string> clocks;
    for (size_t i : rows) {
      // Row i of `views` must describe device i, so both vectors need the same order and length.
      ats.push_back(zone.At(devices[i].created));
      clocks.push_back(tz::FormatClock(ats.back()));
      ++per_minute[clocks.back()];
    }
    // A second pass, since a minute is known to be shared only once the whole group is counted.
    // With 14:05:00, 18:30:00 and 18:30:07, the first row gets "14:05" and the others get
    // "18:30:00" and "18:30:07".
    for (size_t k = 0; k < rows.size(); ++k) {
      const bool same_minute = per_minute[clocks[k]] > 1;
      views[rows[k]].added += ", " + (same_minute ? tz::FormatClockSeconds(ats[k]) : clocks[k]);
    }
  }
}

// Sets a list without copying it: the library's set copies every row.
void moveInto(mustache::data& data, const std::string& key, mustache::data value) {
  data[key] = std::move(value);
}

// A list of `count` empty rows, to be filled where they lie: the library's push_back copies each
// row, and its growth copies all of them (their moves may throw). The list's rows are not const;
// only the library's accessor is.
std::vector<mustache::data>& rowsOf(mustache::data& list, size_t count) {
  auto& rows = const_cast<std::vector<mustache::data>&>(list.list_value());
  // With the room reserved first, the emplace_back calls never grow the vector.
  rows.reserve(count);
  for (size_t i = 0; i < count; ++i) rows.emplace_back();
  return rows;
}

// Keeps the order of `apps` and returns pointers into it, so the result is good only while that
// vector lives and does not grow.
template <typename Keep>
std::vector<const AppView*> appsWhere(const std::vector<AppView>& apps, Keep keep) {
  std::vector<const AppView*> kept;
  for (const AppView& a : apps) {
    if (keep(a)) kept.push_back(&a);
  }
  return kept;
}

mustache::data appList(const std::vector<const AppView*>& apps) {
  mustache::data list(mustache::data::type::list);
  std::vector<mustache::data>& rows = rowsOf(list, apps.size());
  for (size_t i = 0; i < apps.size(); ++i) rows[i] = AppData(*apps[i]);
  return list;
}

// Each app's part ends in a separator, which works because the available count always follows:
// "Home Assistant running · 1 available". An app being updated reads as running, because
// `installed` is tested first.
std::string glanceApps(const HomeView& view) {
  std::string line;
  for (const AppView& a : view.apps) {
    if (a.installed) {
      line += a.title + " running · ";
    } else if (a.InstallRunning()) {
      line += a.title + " installing · ";
    }
  }
  line += std::to_string(view.Installable().size()) + " available";
  if (const size_t soon = view.Soon().size(); soon > 0) {
    line += " · " + std::to_string(soon) + " coming soon";
  }
  return line;
}

}  // namespace

// An app whose first install is running still counts here, unlike in Suggested.
std::vector<const AppView*> HomeView::Installable() const {
  return appsWhere(apps, [](const AppView& a) { return a.available && !a.installed; });
}

std::vector<const AppView*> HomeView::Soon() const {
  return appsWhere(apps, [](const AppView& a) { return !a.available; });
}

std::vector<const AppView*> HomeView::HomeApps() const {
  return appsWhere(apps, [](const AppView& a) { return a.installed || a.InstallRunning(); });
}

// The partition is stable, so moving "files" to the front leaves the rest in catalog order: a, b,
// d, files, e becomes files, a, b, d, e and is then cut to files, a, b.
std::vector<const AppView*> HomeView::Suggested() const {
  std::vector<const AppView*> suggested = appsWhere(
      apps, [](const AppView& a) { return a.available && !a.installed && !a.InstallRunning(); });
  std::stable_partition(suggested.begin(), suggested.end(),
                        [](const AppView* a) { return a->name == "files"; });
  if (suggested.size() > 3) suggested.resize(3);
  return suggested;
}

// `installing` is set only by a first install that is past waiting, so an update alone leaves the
// title at "Apps running".
std::string HomeView::AppsTitle() const {
  if (!installing) return "Apps running";
  return installed_count > 0 ? "Apps running and installing" : "Installing apps";
}

// Wider than `installing`: updates, waiting installs and a starting Home Assistant count too.
bool HomeView::AppsMoving() const {
  return std::any_of(apps.begin(), apps.end(),
                     [](const AppView& a) { return a.InstallRunning() || a.HaStarting(); });
}

std::string HomeView::Heading() const {
  if (stage == "choose") return "Welcome";
  if (stage == "installing") return "Setting up";
  return "Home";
}

// The first match wins, so the order is the priority. A silent host hides everything else, and
// with two alerts during a first install the line still speaks of the install.
std::string HomeView::Status() const {
  if (!unreachable.empty()) return "Pelmor is not answering · last heard from " + unreachable;
  if (stage == "choose") return "Pelmor is installed and running. Nothing else is, yet.";
  if (stage == "installing") return "Your apps are on their way.";
  if (attention == 1) return "One thing needs your attention.";
  if (attention > 1) return std::to_string(attention) + " things need your attention.";
  for (const AppView& a : apps) {
    if (a.ha && !a.ha->running) return a.title + " is starting.";
  }
  if (step_owed) return "Everything is running. The rest is only yours to do.";
  return "Everything is running.";
}

const AppView* HomeView::Find(std::string_view name) const {
  for (const AppView& a : apps) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// The rows of `devices` in the zone that `zone_text` holds, none of them this device.
struct DeviceRows {
  std::vector<Device> devices;
  // Compared by pointer to see whether the zone changed. Holding it here keeps the old text alive,
  // so a newer text cannot turn up at the same address and pass for it.
  std::shared_ptr<const WatchedFiles::Text> zone_text;
  std::vector<DeviceView> views;
};

namespace {

// Compares just the fields the rows are made from, in order, so a change to another field of a
// device does not cause a rebuild.
bool sameDevices(const std::vector<Device>& a, const std::vector<Device>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Device& x, const Device& y) {
    return x.id == y.id && x.agent == y.agent && x.created == y.created;
  });
}

// The device list's labels and days: worked out again only when the registry or the zone
// changed, since reading every browser's kind and day is much of the page's work.
std::vector<DeviceView> deviceViews(const App& app, const Registry& registry,
                                    const Device& device) {
  // Read before Zone is called below. If the file changes in between, the rows carry the older
  // pointer and the next request rebuilds them; the other order could keep rows of the old zone
  // under the new text.
  std::shared_ptr<const WatchedFiles::Text> zone_text = app.files.Read(app.zone_path);
  std::shared_ptr<const DeviceRows> rows;
  {
    // The lock covers only the copy of the pointer. Comparing and building run outside it, so two
    // requests may both build; each returns its own rows and the last one stored stays.
    std::lock_guard lock(app.device_rows_mu);
    rows = app.device_rows;
  }
  if (!rows || rows->zone_text != zone_text || !sameDevices(rows->devices, registry.devices)) {
    auto made = std::make_shared<DeviceRows>();
    made->devices = registry.devices;
    made->zone_text = zone_text;
    const tz::Location zone = Zone(app.files, app.zone_path);
    for (const Device& d : registry.devices) {
      made->views.push_back(
          DeviceView{d.id, DeviceLabel(d.agent), d.agent, DayWords(d.created, zone), false});
    }
    setApart(made->views, registry.devices, zone);
    // The rows are published only once setApart is done, because other requests read them without
    // the lock from here on.
    std::lock_guard lock(app.device_rows_mu);
    app.device_rows = rows = std::move(made);
  }
  // The cached rows are shared by all browsers, so the mark for this device goes on a copy.
  std::vector<DeviceView> views = rows->views;
  for (DeviceView& v : views) v.this_device = v.id == device.id;
  return views;
}

}  // namespace

HomeView BuildHomeView(App& app, const http::Request& request, const Registry& registry,
                       const Device& device) {
  HomeView view;
  view.devices = deviceViews(app, registry, device);

  const std::vector<std::string> installed = InstalledApps(app);
  auto isInstalled = [&](const std::string& name) {
    return std::find(installed.begin(), installed.end(), name) != installed.end();
  };
  if (std::optional<Catalog> catalog = CatalogState(app)) {
    view.catalog = true;
    // A zero fetch time means the catalog was never read, and only then is its address shown.
    if (base::IsZero(catalog->fetched.time)) view.catalog_sought = catalog->url;
    for (const CatalogApp& entry : catalog->apps.value_or(std::vector<CatalogApp>{})) {
      AppView a;
      a.name = entry.name;
      a.title = entry.title;
      a.functionality = entry.functionality;
      a.description = entry.description;
      a.homepage = SafeHomepage(entry.homepage);
      a.icon = SafeIcon(entry.icon);
      a.available = entry.available;
      a.wished = entry.wished;
      a.installed = isInstalled(entry.name);
      a.running = entry.running;
      // The catalog's update flag is not enough: without the app installed there is nothing to
      // update, and the offer stays empty.
      if (entry.update && a.installed) a.offer = entry.version;
      view.apps.push_back(std::move(a));
    }
  }
  // Find also sees the apps added by this loop, so a name listed twice gives one card. Marking
  // them available keeps them out of Soon.
  for (const std::string& name : installed) {
    if (view.Find(name)) continue;
    AppView a;
    a.name = name;
    a.title = TitleOf(name);
    a.available = true;
    a.installed = true;
    view.apps.push_back(std::move(a));
  }

  const std::vector<routes::App> gated = GatedApps(app);
  std::vector<std::string> waiting;
  // Runs after the last push_back, since `installing` holds an index into the finished vector.
  for (size_t i = 0; i < view.apps.size(); ++i) {
    AppView& a = view.apps[i];
    a.gated = std::any_of(gated.begin(), gated.end(),
                          [&](const routes::App& g) { return g.name == a.name; });
    a.preselected = a.name == "home-assistant" || a.name == "files";
    if (a.name == "home-assistant") a.ha = HomeAssistantLine(app, request);
    // InstallState is told whether an offer exists, so the offer is cleared only afterwards, when
    // the update turns out to be done.
    a.install = InstallState(app, a.name, a.installed, !a.offer.empty());
    if (a.install && a.install->updated) a.offer.clear();
    if (a.InstallRunning()) {
      if (a.install->waiting) {
        waiting.push_back(a.title);
      } else if (!a.install->update) {
        view.installing = i;
      }
    }
    if (a.installed) ++view.installed_count;
  }
  // Joined after the loop because a waiting app may stand before or after the one installing.
  // Titles Photos and Notes give "Photos, Notes".
  if (view.installing) {
    std::string next;
    for (const std::string& title : waiting) next += (next.empty() ? "" : ", ") + title;
    view.apps[*view.installing].install->next = next;
  }
  // A first install outranks the count, so a host with apps already running still goes to
  // "installing" while another is added.
  view.stage = view.installing ? "installing" : view.installed_count == 0 ? "choose" : "running";
  return view;
}

// Empty texts are left out, so a template can test them as sections; the flags are always set,
// true or false.
PageData AppData(const AppView& a) {
  mustache::data d;
  setText(d, "Name", a.name);
  setText(d, "Title", a.title);
  setText(d, "Functionality", a.functionality);
  setText(d, "Description", a.description);
  setText(d, "Homepage", a.homepage);
  setText(d, "Icon", a.icon);
  d.set("Available", a.available);
  d.set("Wished", a.wished);
  d.set("Installed", a.installed);
  d.set("Gated", a.gated);
  d.set("Preselected", a.preselected);
  setText(d, "Running", a.running);
  setText(d, "Offer", a.offer);
  d.set("Offering", a.Offering());
  d.set("Here", a.here);
  d.set("HaStarting", a.HaStarting());
  d.set("CardPolls", a.InstallRunning() || a.HaStarting());
  if (a.ha) {
    mustache::data ha;
    setText(ha, "Host", a.ha->host);
    setText(ha, "URL", a.ha->url);
    ha.set("Reachable", a.ha->reachable);
    ha.set("Running", a.ha->running);
    ha.set("Onboarded", a.ha->onboarded);
    d.set("HA", ha);
  }
  setText(d, "KeptUntil", a.kept_until);
  d.set("InstallRunning", a.InstallRunning());
  // InstallRunning comes first because it also proves that `install` holds a value.
  d.set("FirstInstall", a.InstallRunning() && !a.install->update);
  d.set("UpdateRunning", a.InstallRunning() && a.install->update);
  // The test for an empty offer matters: with neither version known, two empty strings would
  // compare equal.
  d.set("SameVersion", !a.offer.empty() && a.offer == a.running);
  if (a.install) {
    const InstallView& i = *a.install;
    mustache::data install;
    install.set("Running", i.running);
    install.set("Update", i.update);
    install.set("Updated", i.updated);
    install.set("Failed", i.failed);
    setText(install, "Detail", i.detail);
    install.set("Waiting", i.waiting);
    setText(install, "Since", i.since);
    install.set("Phase", i.Phase());
    setText(install, "Next", i.next);
    if (i.progress) {
      mustache::data p;
      p.set("Percent", std::to_string(i.progress->percent));
      p.set("DoneGB", i.progress->done_gb);
      p.set("TotalGB", i.progress->total_gb);
      p.set("Received", i.progress->received);
      install.set("Progress", p);
      // "Bar" holds the same values as "Progress" but is absent once `received` is true.
      if (!i.progress->received) install.set("Bar", p);
    }
    d.set("Install", install);
    d.set("FailedInstall", i.failed && !i.update);
    d.set("FailedUpdate", i.failed && i.update);
  }
  return d;
}

void AddHomeView(PageData& data, const HomeView& view) {
  data.set("Heading", view.Heading());
  data.set("Status", view.Status());
  data.set("StageChoose", view.stage == "choose");
  data.set("StageInstalling", view.stage == "installing");
  data.set("StageRunning", view.stage == "running");
  data.set("Catalog", view.catalog);
  setText(data, "CatalogSought", view.catalog_sought);
  data.set("InstalledCount", std::to_string(view.installed_count));
  data.set("AppsTitle", view.AppsTitle());
  data.set("AppsMoving", view.AppsMoving());
  data.set("ShowAppsRunning",
           view.stage != "choose" && (view.installing.has_value() || view.installed_count > 0));
  // The predicate that keeps everything only turns the vector into the pointer list that appList
  // takes.
  moveInto(data, "Apps", appList(appsWhere(view.apps, [](const AppView&) { return true; })));
  moveInto(data, "Installable", appList(view.Installable()));
  data.set("HasInstallable", !view.Installable().empty());
  moveInto(data, "Soon", appList(view.Soon()));
  moveInto(data, "HomeApps", appList(view.HomeApps()));
  moveInto(data, "InstalledApps",
           appList(appsWhere(view.apps, [](const AppView& a) { return a.installed; })));
  const std::vector<const AppView*> suggested = view.Suggested();
  moveInto(data, "Suggested", appList(suggested));
  data.set("ShowSuggested", view.stage == "running" && !suggested.empty());
  data.set("GlanceApps", glanceApps(view));

  mustache::data devices(mustache::data::type::list);
  // `rows` refers into `devices`, so the rows are filled before the list is moved into `data`.
  std::vector<mustache::data>& rows = rowsOf(devices, view.devices.size());
  for (size_t i = 0; i < view.devices.size(); ++i) {
    const DeviceView& d = view.devices[i];
    mustache::data& row = rows[i];
    row.set("ID", d.id);
    row.set("Label", d.label);
    row.set("Agent", d.agent);
    row.set("Added", d.added);
    row.set("This", d.this_device);
    row.set("First", i == 0);
  }
  moveInto(data, "Devices", std::move(devices));
  data.set("DeviceCount", std::to_string(view.devices.size()));
}

}  // namespace pelmor::dashboard
