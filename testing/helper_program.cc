/*
 * Finds a sibling program by replacing the last component of the running executable's path.
 */
#include "testing/helper_program.h"

#include <gtest/gtest.h>

#include "base/executable.h"

namespace pelmor::testing {

std::string BesideTestBinary(std::string_view program) {
  base::Result<std::string> self = base::Executable();
  if (!self) {
    ADD_FAILURE() << self.error().message();
    return "";
  }
  const size_t slash = self->find_last_of("\\/");
  // `/a/b_test` keeps `/a/`; without a separator nothing is kept.
  return self->substr(0, slash == std::string::npos ? 0 : slash + 1) + std::string(program);
}

}  // namespace pelmor::testing
