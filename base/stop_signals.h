// SIGTERM and SIGINT as a program's request to stop, taken by one watching thread. On Windows the
// console's Ctrl-C, Ctrl-Break and close events play their part.
#pragma once

#include <functional>
#include <stop_token>

#include "base/context.h"
#include "base/task_group.h"

namespace pelmor::base {

// Blocks SIGTERM and SIGINT in the calling thread and every thread it starts afterwards; call it
// in main before any thread exists, so that only the watcher takes them. On Windows: installs the
// console's handler, which hands each event to the watcher.
void BlockStopSignals();

// Undoes BlockStopSignals for the calling thread, so that SIGTERM and SIGINT (the console's
// events on Windows) end the program as they would by default: for a program that watches none.
void UnblockStopSignals();

// Calls `on_signal` at each SIGTERM or SIGINT until `stop` is requested (a cancel function makes
// every signal after the first one a no-op).
void WatchStopSignals(std::stop_token stop, const std::function<void()>& on_signal);

// Runs `work` under a context that the first SIGTERM or SIGINT cancels, with the signals
// watched for as long as it runs, and returns what it returns. Block the signals first.
template <typename Work>
auto UntilStopSignal(Work work) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup signals;
  signals.Go([&cancel](std::stop_token stop) { WatchStopSignals(stop, cancel); });
  auto result = work(ctx);
  cancel();
  return result;
}

}  // namespace pelmor::base
