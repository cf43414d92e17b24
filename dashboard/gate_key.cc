#include "dashboard/hops.h"
#include "dashboard/tokens.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::dashboard {

base::Result<std::string> WriteGateKey(const std::string& path) {
  base::Result<std::string> key = NewSecret();
  if (!key) return key;
  // Created with its narrow mode, never narrowed after: no app can have read it meanwhile.
  if (base::Status written = atomicfile::Write(path, *key + "\n", 0600, 0700); !written) {
    return base::Fail(written.error());
  }
  return key;
}

}  // namespace pelmor::dashboard
