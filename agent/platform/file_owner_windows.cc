// Windows owns files by security identifier: there is no user number to report.
#include "agent/platform/file_owner.h"

namespace pelmor::platform {

base::Result<uint32_t> FileOwner(const std::string& /*path*/) {
  return base::Fail(base::Error(kErrOwnerUnsupported));
}

}  // namespace pelmor::platform
