// The configuration file on disk: its mode bits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/host/install/install_config.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

// The case leaves `previous` unset in its inputs, so the VIP_ADDR line at the end of the new text
// shows that writeConfig itself read the old file from the folder.
TEST(WriteConfig, ReadsThePreviousFileAndLeavesItPrivate) {
  testing::TempDir dir;
  installRoots roots = installRoots::For(DataFolder::Linux(dir.path()));
  dir.WriteFile("config.env", "VIP_ADDR=10.0.0.5\n");
  // Starting from 0644 proves that the write tightens the mode instead of inheriting it from the
  // file it replaces.
  ASSERT_EQ(::chmod(dir.Path("config.env").c_str(), 0644), 0);
  testing::LogCapture say;
  ASSERT_TRUE(writeConfig(roots, {.bundle_lines = bundleLines(roots)}, say.log()));
  const std::string text = dir.ReadFile("config.env");
  EXPECT_NE(text.find("QEMU=" + dir.path() + "/agent/qemu/qemu-system-x86_64\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("VIP_ADDR=10.0.0.5\n")) << text;
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path("config.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace pelmor::host
