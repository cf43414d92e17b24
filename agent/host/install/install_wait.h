// `pelmor-agent install -wait`: watches the agent's log from the moment the install ends until the
// node is primary and healthy, then prints the one-time dashboard link that `open` gives; a
// refused service address ends the wait with the agent's own sentence.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/runner.h"
#include "base/time.h"

namespace pelmor::host {

inline constexpr base::Duration kInstallWaitBound = std::chrono::seconds(180);
inline constexpr base::Duration kInstallWaitPoll = std::chrono::seconds(5);

struct InstallWaitDeps {
  // The agent's log and program.
  std::string agent_log;
  std::string agent_program;
  base::CommandRunner& runner;
  std::ostream& out;
  base::Clock& clock = base::RealClock();
};

base::Status InstallWait(const base::Context& ctx, InstallWaitDeps& d, const base::Logf& say);

// The log's size now; 0 when it is absent.
int64_t agentLogMark(const std::string& path);
// What the log gained since `mark`; from its start when it shrank (rotated).
std::string agentLogSince(const std::string& path, int64_t mark);
// The text after the first "network: refused: ", when a line holds one.
std::optional<std::string> refusedLine(std::string_view text);

}  // namespace pelmor::host
