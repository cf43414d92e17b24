#include "agent/platform/account_info.h"
#include "base/windows_pending.h"

namespace pelmor::platform {
namespace {

// The installing user's security identifier and known folders are not read yet: the user reads
// as unknown, and a Documents folder as an error.
class pendingAccounts final : public AccountInfo {
 public:
  std::string InstallUser() override { return ""; }
  base::Result<std::string> Documents(std::string_view user) override {
    return base::Fail(base::NotBuiltForWindows(fmt::format("the Documents folder of {}", user)));
  }
};

}  // namespace

std::unique_ptr<AccountInfo> ThisMachineAccounts(std::string) {
  return std::make_unique<pendingAccounts>();
}

}  // namespace pelmor::platform
