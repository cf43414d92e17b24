// The account's full name from the local account database (netapi32's NetUserGetInfo, level 2).
// clang-format off
#include "base/win32.h"
#include <lm.h>
// clang-format on

#include "agent/cli/account.h"

namespace pelmor::cli {

std::string accountName(const std::string& user) {
  if (user.empty()) return "";
  LPBYTE buffer = nullptr;
  if (::NetUserGetInfo(nullptr, base::win32::Wide(user).c_str(), 2, &buffer) != NERR_Success) {
    return "";
  }
  const auto* info = reinterpret_cast<const USER_INFO_2*>(buffer);
  std::string name =
      info->usri2_full_name != nullptr ? base::win32::Utf8(info->usri2_full_name) : "";
  ::NetApiBufferFree(buffer);
  return name;
}

}  // namespace pelmor::cli
