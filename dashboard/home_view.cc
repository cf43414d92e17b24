#include "dashboard/home_view.h"

#include <kainjow/mustache.hpp>

#include "dashboard/device_label.h"
#include "dashboard/zone.h"

namespace pelmor::dashboard {

namespace mustache = kainjow::mustache;

HomeView BuildHomeView(const App& app, const Registry& registry, const Device& device) {
  HomeView view;
  view.heading = "Home";
  const tz::Location zone = Zone(app.zone_path);
  for (const Device& d : registry.devices) {
    view.devices.push_back(DeviceView{d.id, DeviceLabel(d.agent), d.agent,
                                      DayWords(d.created, zone), d.id == device.id});
  }
  return view;
}

void AddHomeView(PageData& data, const HomeView& view) {
  data.set("Heading", view.heading);
  if (!view.status.empty()) data.set("Status", view.status);
  data.set("Running", true);
  mustache::data devices(mustache::data::type::list);
  for (size_t i = 0; i < view.devices.size(); ++i) {
    const DeviceView& d = view.devices[i];
    mustache::data row;
    row.set("ID", d.id);
    row.set("Label", d.label);
    row.set("Agent", d.agent);
    row.set("Added", d.added);
    row.set("This", d.this_device);
    row.set("First", i == 0);
    devices.push_back(row);
  }
  data.set("Devices", devices);
  data.set("DeviceCount", std::to_string(view.devices.size()));
}

}  // namespace pelmor::dashboard
