// The directive vocabulary as the router sees it, where a directive came from, and the part of
// the host configuration that the directive core reads.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The fields of the host configuration that directives, the lane and the status read. It stands
// for `Config` until the host configuration lands; the names are Config's, so switching is a
// rename. Copies are cheap and share the run-state (lane, health flag, beat, cancel).
struct CoreConfig {
  std::string node;
  std::string role;
  std::string version;
  std::string resource;
  std::string vip_dev;
  std::string health_url;
  bool diskless = false;
  std::vector<AppRef> apps;

  // Run-state shared by every copy. The lane and the beat belong to the agent's run, which
  // outlives every task that holds a copy.
  ActLane* acts = nullptr;  // none: every directive runs inline
  std::shared_ptr<std::atomic<bool>> healthy = std::make_shared<std::atomic<bool>>(false);
  Beat* beat = nullptr;
  base::CancelCauseFunc down;  // cancels the agent's run with a cause
};

}  // namespace pelmor::host
