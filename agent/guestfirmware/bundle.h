// Which pushed program set the running agent belongs to.
#pragma once

#include <string>

#include "agent/guestfirmware/executor.h"

namespace pelmor::guestfirmware {

// The release in the bin folder's RELEASE (trimmed; empty when unreadable) when the running
// program lies directly in that folder, so a pushed set; empty when the agent runs the image's
// own copy. The bin folder is $PELMOR_BIN_DIR, by default /var/lib/pelmor-bin.
std::string RunningBundle(Executor& executor);
// The same for a program at `self_path` and the bin folder `bin_dir`.
std::string RunningBundleOf(Executor& executor, const std::string& self_path,
                            const std::string& bin_dir);

}  // namespace pelmor::guestfirmware
