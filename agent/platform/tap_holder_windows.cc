// Windows keeps no list of who holds a TAP adapter open, so nothing is named here and QEMU's own
// answer stands.
#include "agent/platform/tap_holder.h"

namespace pelmor::platform {

std::optional<TapHolder> TapHeldBy(std::string_view) { return std::nullopt; }

}  // namespace pelmor::platform
