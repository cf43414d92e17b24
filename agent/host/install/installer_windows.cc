// The Windows install (services, the TAP driver, the bridge, the shortcuts) comes with the
// Windows install work; until then each of its operations says so.
#include "agent/host/install/installer.h"
#include "base/windows_pending.h"

namespace pelmor::host {

InstallerOps ThisMachineInstaller(const DataFolder&) {
  InstallerOps ops;
  ops.install = [](const base::Context&, const base::Logf&, const base::Logf&) -> base::Status {
    return base::Fail(base::NotBuiltForWindows("install"));
  };
  ops.install_wait = [](const base::Context&, const base::Logf&) -> base::Status {
    return base::Fail(base::NotBuiltForWindows("wait for the installed agent"));
  };
  ops.uninstall = [](const base::Context&, bool, const base::Logf&,
                     const base::Logf&) -> base::Status {
    return base::Fail(base::NotBuiltForWindows("uninstall"));
  };
  return ops;
}

}  // namespace pelmor::host
