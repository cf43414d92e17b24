// The beat's signal between the agent and the warden: on Windows the named event
// Global\pelmor-agent-beat, here a FIFO in the run folder that behaves as an auto-reset event.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace pelmor::host {

class BeatEvent {
 public:
  virtual ~BeatEvent() = default;
  // Sets the event; setting it again before anyone waited leaves it set once.
  virtual base::Status Signal() = 0;
  // A wait with a zero time-out: whether the event was set, which the wait resets.
  virtual base::Result<bool> TryWait() = 0;
};

// The agent's and the warden's shared event. Here: creates the FIFO at `path` (mode 0600, only
// the agent's user) or opens the one there; one that is not a FIFO, or belongs to another user,
// is refused. On Windows: creates the named event Global\pelmor-agent-beat (auto-reset, not
// set, full access for SYSTEM and Administrators and nobody else) or opens the one that exists;
// `path` is not used there.
base::Result<std::unique_ptr<BeatEvent>> OpenBeatEvent(const std::string& path);

}  // namespace pelmor::host
