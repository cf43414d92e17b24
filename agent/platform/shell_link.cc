/*
 * Turns a COM result into a status; non-negative codes, S_FALSE among them, are success.
 */
#include "agent/platform/shell_link.h"

#include <fmt/format.h>

namespace pelmor::platform {

base::Status FromHRESULT(int32_t hr) {
  if (hr >= 0) return {};
  return base::Fail(base::Errorf("HRESULT {:#08x}", static_cast<uint32_t>(hr)));
}

}  // namespace pelmor::platform
