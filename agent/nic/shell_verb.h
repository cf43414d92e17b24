// A verb of the Network Connections folder, bounded: the folder cannot be stopped once asked, so
// a verb that outlives its bound or the caller's context runs on in a task of its own and its
// answer goes unread.
#pragma once

#include <string>
#include <vector>

#include "agent/nic/link_tool.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/time.h"

namespace pelmor::nic {

// The longest wait for one verb.
inline constexpr base::Duration kVerbBound = std::chrono::minutes(2);

class ShellVerbs {
 public:
  // `tool` outlives this; the destructor waits for verbs still running.
  explicit ShellVerbs(LinkTool& tool, base::Duration bound = kVerbBound)
      : tool_(&tool), bound_(bound) {}

  // The verb's answer, the context's error when it ends first, or past the bound "Windows did
  // not finish %q on %s within %s".
  base::Status Run(const base::Context& ctx, const std::string& verb,
                   const std::vector<std::string>& names);

 private:
  LinkTool* tool_;
  base::Duration bound_;
  base::TaskGroup tasks_;  // last: joined before the rest goes
};

}  // namespace pelmor::nic
