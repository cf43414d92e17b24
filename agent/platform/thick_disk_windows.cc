// The guest's disks on Windows come with machine control; until then every operation says so.
#include "agent/platform/thick_disk.h"
#include "base/windows_pending.h"

namespace pelmor::platform {

base::Status AllocateThick(const std::string& path, int64_t /*size*/) {
  return base::Fail(base::NotBuiltForWindows("allocate " + path));
}

base::Status ExtendThick(const std::string& path, int64_t /*size*/) {
  return base::Fail(base::NotBuiltForWindows("extend " + path));
}

base::Status SetNoCOW(const std::string& dir) {
  return base::Fail(base::NotBuiltForWindows("no copy-on-write " + dir));
}

base::Status ChownLike(const std::string& /*dir*/, const std::string& path) {
  return base::Fail(base::NotBuiltForWindows("chown " + path));
}

}  // namespace pelmor::platform
