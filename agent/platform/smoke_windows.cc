// The emulator's smoke run on Windows comes with machine control; until then it says so.
#include "agent/platform/smoke.h"
#include "base/windows_pending.h"

namespace pelmor::platform {

base::Status SmokeTest(const base::Context& /*ctx*/, const std::string& tree,
                       const std::string& /*accel*/, const std::string& /*cpu*/,
                       const base::Logf& /*logf*/) {
  return base::Fail(base::NotBuiltForWindows("platform: smoke test of " + tree));
}

}  // namespace pelmor::platform
