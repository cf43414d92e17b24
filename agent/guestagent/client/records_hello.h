// The reply to "hello": what this guest agent serves, which boot it runs and which program set.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace pelmor::guestagent {

struct Hello {
  // Every verb the guest serves, in the order of its verb table.
  std::vector<std::string> capabilities;
  // The kernel's boot id; a change tells the host that the guest rebooted.
  std::string boot_id;
  // The release of the pushed program set the agent runs; empty for the image's own copy.
  std::string bundle;
};
PELMOR_JSON_FIELDS(Hello, (capabilities, "capabilities", kOmitEmpty),
                   (boot_id, "boot_id", kOmitEmpty), (bundle, "bundle", kOmitEmpty));

}  // namespace pelmor::guestagent
