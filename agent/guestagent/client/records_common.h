// Request records of one text field, which many verbs share.
#pragma once

#include <string>

#include "base/json.h"

namespace pelmor::guestagent {

// {"name"}: sys.hostname, net.mdnsname, app.installed, app.commit, app.discard.
struct NameRequest {
  std::string name;
};
PELMOR_JSON_FIELDS(NameRequest, (name, "name"));

// {"app"}: storage.usage, cache.empty, data.members, app.health.state.
struct AppRequest {
  std::string app;
};
PELMOR_JSON_FIELDS(AppRequest, (app, "app"));

// {"unit"}: app.start, app.stop, app.active.
struct UnitRequest {
  std::string unit;
};
PELMOR_JSON_FIELDS(UnitRequest, (unit, "unit"));

}  // namespace pelmor::guestagent
