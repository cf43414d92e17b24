/*
 * Compares a text with a stored file byte for byte, or overwrites that file when the environment
 * variable is exactly "1".
 */
#include "testing/golden.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pelmor::testing {

void ExpectGolden(const std::string& path, const std::string& text) {
  const char* update = std::getenv("PELMOR_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  // A missing file reads as empty text, so any non-empty text then fails.
  std::ifstream in(path, std::ios::binary);
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str()) << "golden " << path;
}

}  // namespace pelmor::testing
