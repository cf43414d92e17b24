/*
 * Reads a file's mode through stat and reports a failure as a gtest expectation, which lets the
 * test go on.
 */
#include "testing/file_mode.h"

#include <gtest/gtest.h>

namespace pelmor::testing {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type but keeps setuid, setgid and sticky; after a failed stat the result is 0.
  return st.st_mode & 07777;
}

}  // namespace pelmor::testing
