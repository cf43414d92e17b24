// A network namespace of the test's own for programs that look for interfaces by name (the
// proxy's household links), so that the machine's own links are never touched.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace pelmor::testing {

// Moves the calling thread, and every thread and process it starts afterwards, into a new network
// namespace with loopback up and a link, up, for each of `links` (one end of a veth pair whose
// other end is "p-<link>"). Fails without root.
base::Status EnterPrivateNetwork(const std::vector<std::string>& links);

}  // namespace pelmor::testing
