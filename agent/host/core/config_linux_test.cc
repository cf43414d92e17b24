// The configuration's Linux case: the process's own data folder comes from PELMOR_DATA_DIR (the
// Windows folder is the machine's own).
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/host/core/config.h"
#include "base/setenv.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

TEST(ProcessEnvironmentTest, ConfigFileGoesIntoTheProcessEnvironment) {
  testing::TempDir dir;
  dir.WriteFile("config.env", "PELMOR_TEST_FROM_FILE=yes\nPELMOR_TEST_PRESET=file\n");
  ASSERT_TRUE(base::Setenv("PELMOR_TEST_PRESET", ""));
  ASSERT_TRUE(base::Setenv("PELMOR_DATA_DIR", dir.path()));
  Config c = ConfigFromEnv();
  EXPECT_EQ(c.control_sock, dir.path() + "/run/ctl.sock");
  EXPECT_STREQ(::getenv("PELMOR_TEST_FROM_FILE"), "yes");
  EXPECT_STREQ(::getenv("PELMOR_TEST_PRESET"), "");
}

}  // namespace
}  // namespace pelmor::host
