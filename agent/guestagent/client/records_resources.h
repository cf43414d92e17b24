// The request of sys.resources; its reply is telemetry's NodeResources.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace pelmor::guestagent {

struct ResourceApp {
  std::string name;
  std::string unit;
};
PELMOR_JSON_FIELDS(ResourceApp, (name, "name"), (unit, "unit"));

// The apps to measure (sorted by name), the data volume's folder and whether to take the costly
// soak readings too.
struct ResourcesRequest {
  std::vector<ResourceApp> apps;
  std::string data_dir;
  bool soak = false;
};
PELMOR_JSON_FIELDS(ResourcesRequest, (apps, "apps", kOmitEmpty), (data_dir, "data_dir", kOmitEmpty),
                   (soak, "soak", kOmitEmpty));

}  // namespace pelmor::guestagent
