// The directive vocabulary as the router sees it, where a directive came from, and the part of
// the host configuration that the directive core reads.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/config.h"
#include "base/context.h"

namespace pelmor::host {

class ActLane;
class Beat;

// The guest client as the loop holds it. The control-channel client implements it together with
// the operation sets that handlers need, which they ask for with dynamic_cast.
class GuestReader {
 public:
  virtual ~GuestReader() = default;
};

// Where a directive came from: the controller, or this machine (the admin socket and the
// admin port alike).
enum class Origin { kCloud = 0, kLocal = 1 };
// "local" for kLocal, "cloud" for anything else.
std::string_view originText(Origin o);

// The fixed kind sets; kinds are matched exactly.
bool isOffLoopAct(std::string_view kind);   // run as acts, one at a time under the lane
bool isOffLoopPull(std::string_view kind);  // run in tasks of their own beside the loop
bool isRelauncher(std::string_view kind);   // acts that may replace the control channel
bool isLocalOnly(std::string_view kind);    // accepted only from this machine
bool isUpdateKind(std::string_view kind);   // count as "updating" in the local status

// An installed app as the status reads it.
struct AppRef {
  std::string name;
  std::string manifest;  // the installed manifest's identity; apps without one are skipped
  std::string unit;      // the serving unit
};

// The configuration as every directive, act and pull receives it: Config as config.env and the
// environment give it, with the run-state that all copies share. Each task gets its own copy;
// what it changes in the plain fields stays with it.
struct CoreConfig {
  Config config;
  // The installed apps, which the app subsystem fills from its cache.
  std::vector<AppRef> apps;

  // Run-state shared by every copy. The lane and the beat belong to the agent's run, which
  // outlives every task that holds a copy.
  ActLane* acts = nullptr;  // none: every directive runs inline
  std::shared_ptr<std::atomic<bool>> healthy = std::make_shared<std::atomic<bool>>(false);
  Beat* beat = nullptr;
  base::CancelCauseFunc down;  // cancels the agent's run with a cause
};

}  // namespace pelmor::host
