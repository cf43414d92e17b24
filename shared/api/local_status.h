// The local status: what the notification-area icon and the command line read of this machine,
// as the agent writes it into the status kind's outcome.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace pelmor::api {

// An installed app with a newer release in the catalog.
struct AppUpdate {
  std::string name;
  std::string title;
  std::string version;  // the catalog's newer version

  friend bool operator==(const AppUpdate&, const AppUpdate&) = default;
};
PELMOR_JSON_FIELDS(AppUpdate, (name, "name"), (title, "title"), (version, "version"));

struct LocalStatus {
  bool serving = false;        // the observe loop's last health verdict
  std::int64_t attention = 0;  // alerts that need the household
  bool updating = false;       // an agent or guest update is the act in flight
  // The router's refusal of the service address with its remedy; empty until the leaser
  // reports one.
  std::string refused;
  std::vector<AppUpdate> updates;  // empty until the catalog reports newer releases
};
PELMOR_JSON_FIELDS(LocalStatus, (serving, "serving"), (attention, "attention"),
                   (updating, "updating"), (refused, "refused", kOmitEmpty),
                   (updates, "updates", kOmitEmpty));

}  // namespace pelmor::api
