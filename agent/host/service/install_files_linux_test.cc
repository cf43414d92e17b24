// Installing a file on Linux: the mode it is given or takes from its source.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/host/service/install_files.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

namespace fs = std::filesystem;

TEST(InstallFile, ReplacesWithTheGivenModeOrTheSourcesAndNeverFollowsALink) {
  testing::TempDir dir;
  dir.WriteFile("src", "program");
  ASSERT_EQ(::chmod(dir.Path("src").c_str(), 0750), 0);
  dir.WriteFile("canary", "outside");
  // A link left at the temporary name is removed, not written through.
  fs::create_symlink(dir.Path("canary"), dir.Path(std::string("dst") + kInstallTemp));
  ASSERT_TRUE(installFile(dir.Path("src"), dir.Path("dst")));
  EXPECT_EQ(dir.ReadFile("dst"), "program");
  EXPECT_EQ(dir.ReadFile("canary"), "outside");
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_TRUE(installFile(dir.Path("src"), dir.Path("dst"), 0600));
  ASSERT_EQ(::stat(dir.Path("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(installFile(dir.Path("missing"), dir.Path("dst")).error().message(),
            "open " + dir.Path("missing") + ": no such file or directory");
}

}  // namespace
}  // namespace pelmor::host
