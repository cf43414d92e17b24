// The directive vocabulary as the router sees it, and where a directive came from.
#pragma once

#include <string_view>

namespace pelmor::guestagent {
class Client;
}  // namespace pelmor::guestagent

namespace pelmor::host {

// The guest client as the loop holds it. The control-channel client implements it together with
// the operation sets that handlers need, which they ask for with dynamic_cast.
class GuestReader {
 public:
  virtual ~GuestReader() = default;
  // The typed client under it, for handlers that speak verbs no operation set names; none for a
  // reader that is not the control channel.
  virtual guestagent::Client* channel() { return nullptr; }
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

}  // namespace pelmor::host
