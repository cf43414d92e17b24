// Readiness notices to systemd for services of type notify.
#pragma once

#include <string_view>

#include "base/error.h"

namespace pelmor::sdnotify {

// Takes $NOTIFY_SOCKET for this process and removes it from the environment, so that the
// commands the process starts do not inherit it. Call once, before any task starts.
void Adopt();

// Sends one notice ("READY=1") to the adopted socket, else to $NOTIFY_SOCKET; without either it
// succeeds and sends nothing. A leading "@" names a socket in the abstract namespace.
base::Status Notify(std::string_view state);

}  // namespace pelmor::sdnotify
