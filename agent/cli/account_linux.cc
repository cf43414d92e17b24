/*
 * Looks up an account's full name with the reentrant getpwnam_r.
 */
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "agent/cli/account.h"

namespace pelmor::cli {

std::string accountName(const std::string& user) {
  if (user.empty()) return "";
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  // An unknown user is no error: the call returns 0 and leaves `found` null.
  if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_gecos == nullptr) {
    return "";
  }
  std::string gecos = found->pw_gecos;
  return gecos.substr(0, gecos.find(','));
}

}  // namespace pelmor::cli
