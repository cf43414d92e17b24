// The agent's real admin socket with a scripted agent behind it: each directive kind gets the
// outcome the test chose (or is held unanswered), and every directive that arrived is kept, so
// that a client is tested against the real door before the agent's side of a kind exists.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/host/doors/admin_socket.h"
#include "base/context.h"
#include "base/task_group.h"
#include "shared/api/directive.h"
#include "testing/log_capture.h"

namespace pelmor::testing {

class ScriptedDoor {
 public:
  using Answer = std::function<api::DirectiveOutcome(const api::Directive&)>;

  // Serves the admin socket at `path` until destroyed; returns once it listens. `owner` is the
  // installing user whom the door lets in besides root.
  explicit ScriptedDoor(std::string path, std::string owner = "");
  ~ScriptedDoor();
  ScriptedDoor(const ScriptedDoor&) = delete;
  ScriptedDoor& operator=(const ScriptedDoor&) = delete;

  const std::string& path() const { return path_; }

  // Every `kind` is answered with `outcome` (its id set to the directive's).
  void Script(const std::string& kind, api::DirectiveOutcome outcome);
  void Script(const std::string& kind, Answer answer);
  // Every `kind` is taken and never answered (a wedged agent).
  void Hold(const std::string& kind);

  // The directives taken so far, in order.
  std::vector<api::Directive> Received() const;
  std::vector<std::string> Kinds() const;

 private:
  void take();

  const std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> held_kinds_;
  std::vector<host::LocalRequest> held_;
  std::vector<api::Directive> received_;
  LogCapture log_;
  host::LocalRequests local_;
  std::pair<base::Context, base::CancelFunc> ctx_;
  base::TaskGroup tasks_;
};

}  // namespace pelmor::testing
