// The page model of the section pages, over what this dashboard holds so far: the trusted
// devices. The apps, name and backup cards add their parts beside them.
#pragma once

#include <string>
#include <vector>

#include "dashboard/app.h"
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

struct HomeView {
  std::string heading;
  std::string status;
  std::vector<DeviceView> devices;
};

// The model for the browser of `device`, over the registry as this request read it.
HomeView BuildHomeView(const App& app, const Registry& registry, const Device& device);

// The model's members as the templates name them.
void AddHomeView(PageData& data, const HomeView& view);

}  // namespace pelmor::dashboard
