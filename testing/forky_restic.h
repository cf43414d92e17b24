// The guest's restic on the host, for the tests that run it there: forky's restic and
// restic-rest-server as testing/forky-restic fetches and caches them (scripts/setup and CI fetch
// them ahead). Debian 12's own restic is older than the guest's and lacks what the guest uses.
#pragma once

#include <string>

#include "base/error.h"

namespace pelmor::testing {

// The folder holding both programs: PELMOR_FORKY_RESTIC when set, else the script's answer,
// asked once per process.
base::Result<std::string> ForkyResticDir();

// Puts that folder first on PATH, so that code running "restic" by name, and its children, run
// the guest's version. Call it before the test starts threads.
base::Status UseForkyRestic();

}  // namespace pelmor::testing
