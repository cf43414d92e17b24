/*
 * Checks a stored user id and finds a user's documents folder through the password database.
 */
#include <pwd.h>

#include <cerrno>
#include <vector>

#include "agent/platform/account_info.h"
#include "base/parse_int.h"

namespace pelmor::platform {

std::string LinuxAccountInfo::InstallUser() {
  std::optional<uint64_t> uid = base::ParseUint64(sudo_uid_);
  // Zero (root), text that is no number and ids beyond 32 bits answer an empty string; "1000"
  // comes back unchanged.
  if (!uid || *uid == 0 || *uid > UINT32_MAX) return "";
  return sudo_uid_;
}

base::Result<std::string> LinuxAccountInfo::Documents(std::string_view user) {
  std::optional<uint64_t> uid = base::ParseUint64(user);
  if (!uid || *uid > UINT32_MAX) return base::Fail(base::Errorf("user {}: not a user id", user));
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  int err = ::getpwuid_r(static_cast<uid_t>(*uid), &pw, buffer.data(), buffer.size(), &found);
  if (err != 0) return base::Fail(base::Error::FromErrno(err, "getpwuid", user));
  // An unknown user gives a zero return with a null result, so it is caught here and not by the
  // error check above.
  if (found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] != '/') {
    return base::Fail(base::Errorf("user {}: no home folder", user));
  }
  return std::string(pw.pw_dir) + "/Documents";
}

}  // namespace pelmor::platform
