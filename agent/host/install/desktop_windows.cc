// The administrator prompt (the shell's "runas") comes with the Windows install; until then
// asking for it says so.
#include "agent/host/install/desktop.h"
#include "base/executable.h"
#include "base/win32.h"
#include "base/windows_pending.h"

namespace pelmor::host {
namespace {

class windowsElevation final : public Elevation {
 public:
  // The process token's elevation: an administrator's unelevated process is not elevated.
  bool Elevated() override {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    base::win32::UniqueHandle owned(token);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) {
      return false;
    }
    return elevation.TokenIsElevated != 0;
  }
  base::Result<std::string> OwnPath() override { return base::Executable(); }
  base::Result<int> RunElevated(const std::string& program, const std::string&) override {
    return base::Fail(base::NotBuiltForWindows("run " + program + " as administrator"));
  }
};

}  // namespace

std::unique_ptr<Elevation> ThisMachineElevation() { return std::make_unique<windowsElevation>(); }

}  // namespace pelmor::host
