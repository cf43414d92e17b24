// The local status: what the notification-area icon and the command line read of this machine.
#pragma once

#include <string>
#include <vector>

#include "agent/host/acts.h"
#include "base/json.h"
#include "shared/api/directive.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

// An installed app with a newer release in the catalog.
struct AppUpdate {
  std::string name;
  std::string title;
  std::string version;  // the catalog's newer version
};
PELMOR_JSON_FIELDS(AppUpdate, (name, "name"), (title, "title"), (version, "version"));

struct LocalStatus {
  bool serving = false;   // the observe loop's last health verdict
  int attention = 0;      // alerts that need the household
  bool updating = false;  // an agent or guest update is the act in flight
  // The router's refusal of the service address with its remedy; empty until the leaser
  // reports one.
  std::string refused;
  std::vector<AppUpdate> updates;  // empty until the catalog reports newer releases
};
PELMOR_JSON_FIELDS(LocalStatus, (serving, "serving"), (attention, "attention"),
                   (updating, "updating"), (refused, "refused", kOmitEmpty),
                   (updates, "updates", kOmitEmpty));

// The status kind: the local status as JSON in the outcome's detail. `n` counts attention only
// when it is the alert store.
api::DirectiveOutcome applyStatus(const CoreConfig& cfg, const api::Directive& d,
                                  notify::Notifier* n);

}  // namespace pelmor::host
