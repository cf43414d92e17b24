/*
 * Both calls go to the C library, errno becoming the error; the 1 makes Setenv overwrite a name
 * already set.
 */
#include <stdlib.h>

#include <cerrno>

#include "base/setenv.h"

namespace pelmor::base {

Status Setenv(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return Fail(Error::FromErrno(errno, "setenv"));
  return {};
}

Status Unsetenv(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) return Fail(Error::FromErrno(errno, "unsetenv"));
  return {};
}

}  // namespace pelmor::base
