// The file operations of an install, shared by the agent's first start and the warden's copy:
// programs replaced through a temporary name so that a failure leaves the old one whole, trees
// emptied and recreated with retries while a stopping process lets go of its files, directory
// links replaced, and commands run with their output kept for the error.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/runner.h"
#include "base/time.h"
#include "shared/atomicfile/filesystem.h"

namespace pelmor::host {

// How long a folder's removal is retried, and how often.
inline constexpr base::Duration kRemoveBound = std::chrono::seconds(30);
inline constexpr base::Duration kRemoveRetry = std::chrono::milliseconds(500);

// The temporary name beside the destination that installFile writes first.
inline constexpr char kInstallTemp[] = ".install-tmp";

// Copies `from` to `to` through `to` + ".install-tmp": created new (a leftover there is removed
// first, and a link is never followed), filled, flushed, closed and renamed over `to`. `mode` 0
// keeps the source's permission bits. On any failure the temporary file is removed and `to` is
// as it was.
base::Status installFile(const std::string& from, const std::string& to, mode_t mode = 0);

// Creates the folder of `to` (0755), then creates or truncates `to` (never through a link) with
// `mode` and copies `from` into it. Unlike installFile nothing is flushed: a tree copied this way
// is flushed once, whole, by flushInstall.
base::Status copyFile(const std::string& from, const std::string& to, mode_t mode = 0644);

// Removes `folder` with everything in it (links inside are removed, never followed); on failure
// logs "%v; retrying for up to 30s" once and tries again every 500 ms until kRemoveBound has
// passed since the first attempt, when the last error is returned.
base::Status removeRetried(const std::string& folder, const base::Logf& logf,
                           base::Clock& clock = base::RealClock());

// removeRetried, logging "install: " lines to `logf`, then creates `folder` (0755).
base::Status freshDir(const std::string& folder, const base::Logf& logf,
                      base::Clock& clock = base::RealClock());

// Replaces the link at `link` with a symbolic link whose content is `target` exactly as given (a
// bare name keeps the link inside its folder). A missing link is no error.
base::Status relink(const std::string& target, const std::string& link);

// Runs `argv` with standard output and error together; on failure "%s %s: %w: %s" (program,
// arguments, error, trimmed output).
base::Status runCommand(const base::Context& ctx, base::CommandRunner& runner,
                        const std::vector<std::string>& argv);

namespace internal {
base::Status installFile(atomicfile::internal::Filesystem& fs, const std::string& from,
                         const std::string& to, mode_t mode);
base::Status removeRetried(atomicfile::internal::Filesystem& fs, const std::string& folder,
                           const base::Logf& logf, base::Clock& clock);
base::Status relink(atomicfile::internal::Filesystem& fs, const std::string& target,
                    const std::string& link);
}  // namespace internal

}  // namespace pelmor::host
