/*
 * Makes the folder with mkdtemp under TMPDIR, or under /tmp when that is unset or empty.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "testing/temp_dir.h"

namespace pelmor::testing::internal {

std::string MakeTempFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
  pattern += "/pelmor-test-XXXXXX";
  // Replaces the X characters in place, so pattern then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    return "";
  }
  return pattern;
}

}  // namespace pelmor::testing::internal
