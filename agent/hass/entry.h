// One of Home Assistant's config entries, as its API lists them and the readiness verb answers.
#pragma once

#include <string>

#include "base/json.h"

namespace pelmor::hass {

struct Entry {
  std::string entry_id;
  std::string domain;
  std::string state;  // Home Assistant's own word: "loaded", "setup_retry", "setup_error", ...
};
PELMOR_JSON_FIELDS(Entry, (entry_id, "entry_id"), (domain, "domain"), (state, "state"));

}  // namespace pelmor::hass
