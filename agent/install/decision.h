// Whether the release a channel offers should replace the installed one, and whether a guest
// release tolerates the running agent. Pure: they read only their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/install/manifest.h"
#include "base/error.h"

namespace pelmor::install {

struct Decision {
  bool install = false;
  std::string reason;  // one line for the log and the command line
};

// `have` and `stable` may be null; `stable` is read only for a pinned target. Refusals wrap
// kErrWrongChain, kErrManifest, kErrTooOldToUpgrade or kErrBelowFloor.
base::Result<Decision> Decide(std::string_view target, const Manifest& want, const Manifest* have,
                              const Manifest* stable);

// Met when `min_pelmor` is empty or not newer than the running agent's release; else
// kErrPelmorTooOld.
base::Status PelmorSatisfies(std::string_view min_pelmor, std::string_view agent);

namespace internal {
// The date stamp of a release id (its second dot-separated field, eight decimal characters).
base::Result<int64_t> dateOf(std::string_view id);
}  // namespace internal

}  // namespace pelmor::install
