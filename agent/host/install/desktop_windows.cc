// The administrator prompt (the shell's "runas") comes with the Windows install; until then
// asking for it says so.
#include "agent/host/install/desktop.h"
#include "base/executable.h"
#include "base/win32_elevation.h"
#include "base/windows_pending.h"

namespace pelmor::host {
namespace {

class windowsElevation final : public Elevation {
 public:
  bool Elevated() override { return base::win32::ProcessElevated(); }
  base::Result<std::string> OwnPath() override { return base::Executable(); }
  base::Result<int> RunElevated(const std::string& program, const std::string&) override {
    return base::Fail(base::NotBuiltForWindows("run " + program + " as administrator"));
  }
};

}  // namespace

std::unique_ptr<Elevation> ThisMachineElevation() { return std::make_unique<windowsElevation>(); }

}  // namespace pelmor::host
