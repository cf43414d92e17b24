#include <stdlib.h>

#include <cerrno>

#include "base/setenv.h"

namespace pelmor::base {
namespace {

// _putenv_s changes the C runtime's copy, which getenv reads, and the process's own block, which
// children inherit; an empty value removes the name.
Status put(const std::string& name, const std::string& value, std::string_view op) {
  if (name.empty() || name.find('=') != std::string::npos) {
    return Fail(Error::FromErrno(EINVAL, op));
  }
  if (int rc = ::_putenv_s(name.c_str(), value.c_str()); rc != 0) {
    return Fail(Error::FromErrno(rc, op));
  }
  return {};
}

}  // namespace

// Windows keeps no empty variable: setting "" removes the name, as Go's os.Setenv does there.
Status Setenv(const std::string& name, const std::string& value) {
  return put(name, value, "setenv");
}

Status Unsetenv(const std::string& name) { return put(name, "", "unsetenv"); }

}  // namespace pelmor::base
