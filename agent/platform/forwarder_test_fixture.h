// What the forwarder's tests on both systems and its real-unit cases share.
#pragma once

#include "agent/platform/forwarder.h"
#include "base/context.h"

namespace pelmor::platform {

inline base::Context bg() { return base::Context::Background(); }

inline ForwarderSpec spec() {
  return {"/opt/pelmor/witness-forwarder",
          "10.77.3.1:7790",
          "witness.example:443",
          "/etc/pelmor/w.crt",
          "/etc/pelmor/w.key",
          "/etc/pelmor/ca.pem",
          "witness",
          "",
          ""};
}

}  // namespace pelmor::platform
