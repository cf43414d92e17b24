// The beat's named event (Global\pelmor-agent-beat) comes with the Windows services; until then
// opening it says so.
#include "agent/host/core/beat_event.h"
#include "base/windows_pending.h"

namespace pelmor::host {

base::Result<std::unique_ptr<BeatEvent>> OpenFifoBeatEvent(const std::string& path) {
  return base::Fail(base::NotBuiltForWindows("open the beat event " + path));
}

}  // namespace pelmor::host
