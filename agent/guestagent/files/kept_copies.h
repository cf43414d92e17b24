// Kept copies: what a keeping uninstall leaves of an app (a data half in the ring, a files half
// among the files versions) until the household reinstalls it or the copy ages out.
#pragma once

#include <string>
#include <vector>

#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"

namespace pelmor::guestagent::internal {

struct KeptCopy {
  std::string app;
  std::string path;
  base::Time at = base::kZeroTime;
  bool files = false;  // the files half, among the files versions
};

// Every half of every kept copy whose app is not installed now, oldest first. An unreadable
// app records folder gives none: without knowing what is installed nothing counts as kept.
std::vector<KeptCopy> keptCopies(const base::Context& ctx, Executor& executor);

// Whether the copy's sidecar reads, parses and says the copy went into a backup; false on any
// failure, so that only a copy known to be safe elsewhere is ever shed for room.
bool backedUp(Executor& executor, const std::string& path);

// Sets `backed_up` in the copy's sidecar, written durably, unless it says so already. A failure
// is only logged: the mark lets the files tier shed the copy sooner, nothing depends on it.
void markBackedUp(Executor& executor, const RunCheckedFunc& run, const std::string& path,
                  const base::Logf& log);

}  // namespace pelmor::guestagent::internal
