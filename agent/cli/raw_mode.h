// The terminal's raw mode for the debug shell, switched and restored with `stty` on the shell's
// standard input; on Windows, which has no stty, with the console's modes (raw_mode_windows.h).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/runner.h"

namespace pelmor::cli {

using Restore = std::function<void()>;

#ifndef _WIN32
// Runs `stty words...` with its standard input on `input_fd`; the trimmed output, or
// "stty [words]: <error>".
base::Result<std::string> stty(const base::Context& ctx, base::CommandRunner& runner, int input_fd,
                               const std::vector<std::string>& words);
#endif

// Saves the terminal's settings and switches it to raw mode without echo; the restore puts the
// saved settings back. Input that is not a terminal gives a restore that does nothing and no
// error, and runs no stty (on Windows: input that is no console).
std::pair<Restore, base::Status> rawMode(const base::Context& ctx, base::CommandRunner& runner,
                                         int input_fd);

}  // namespace pelmor::cli
