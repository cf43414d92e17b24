// Telling the running programs that the machine's environment changed (Windows only): the
// settings-change message for "Environment" sent to every top-level window, as the system's own
// settings do, so that Explorer gives new programs the new PATH without a new sign-in.
#pragma once

#include "base/error.h"

namespace pelmor::platform {

// Waits up to 5 s for the windows that answer; a window that hangs is passed over.
base::Status AnnounceEnvironmentChange();

}  // namespace pelmor::platform
