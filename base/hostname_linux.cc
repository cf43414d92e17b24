/*
 * Reads the host name into a zero-filled buffer, holding back the last byte so that it stays
 * NUL-terminated.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/hostname.h"

namespace pelmor::base {

Result<std::string> Hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return Fail(Error::FromErrno(errno, "hostname"));
  return std::string(name);
}

}  // namespace pelmor::base
