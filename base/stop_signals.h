// SIGTERM and SIGINT as a program's request to stop, taken by one watching thread.
#pragma once

#include <functional>
#include <stop_token>

namespace pelmor::base {

// Blocks SIGTERM and SIGINT in the calling thread and every thread it starts afterwards; call it
// in main before any thread exists, so that only the watcher takes them.
void BlockStopSignals();

// Calls `on_signal` at each SIGTERM or SIGINT until `stop` is requested (a cancel function makes
// every signal after the first one a no-op).
void WatchStopSignals(std::stop_token stop, const std::function<void()>& on_signal);

}  // namespace pelmor::base
