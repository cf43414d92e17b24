// `pelmor debug shell`: the operator's terminal on the VM's serial console, which the agent
// opens for it and closes again on every way out.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/connection.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace pelmor::cli {

// Typing Ctrl-] leaves the shell.
inline constexpr char kEscapeByte = 0x1d;

struct shellTimings {
  base::Duration disarm = std::chrono::seconds(20);  // the disarm directive's budget
  base::Duration dial = std::chrono::seconds(5);     // connecting to the armed console
  base::Duration dial_every = std::chrono::milliseconds(50);
};

// Connects to the armed console at `path`, trying every `every` until `within` has passed.
base::Result<base::Connection> dialConsole(const base::Context& ctx, const std::string& path,
                                           base::Duration within, base::Duration every);

int runDebugShell(const base::Context& ctx, const std::vector<std::string>& words,
                  std::ostream& out, std::ostream& err, const shellTimings& timings = {});

}  // namespace pelmor::cli
