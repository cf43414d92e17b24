// The mDNS client's one question: which address answers for a name on the household link.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"

namespace pelmor::reverseproxy {

// Asks for `name`'s IPv4 address on `ifaces` (on every interface that exists when the list is
// empty) until the context ends. The answering address as text, or empty on any failure or
// without an answer.
std::string askLAN(const base::Context& ctx, const std::vector<std::string>& ifaces,
                   const std::string& name);

}  // namespace pelmor::reverseproxy
