// The health URL of a node: configured, or derived from the flock's service address.
#pragma once

#include <string>
#include <string_view>

#include "agent/guest/control.h"
#include "base/context.h"

namespace pelmor::guest {

// None on a diskless node; the configured URL when there is one; else, with `vip_dev` set and
// the guest holding an address there, the URL at that address; else the (empty) configured one.
// A failed question counts as no address.
std::string ResolveHealthURL(const base::Context& ctx, VIPReader& vips, bool diskless,
                             std::string_view vip_dev, std::string_view configured);

// "http://" + the address without its prefix length + "/healthz".
std::string healthURLAt(std::string_view address);

}  // namespace pelmor::guest
