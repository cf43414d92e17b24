// The image's launcher of pushed programs (tests/guest/image/pelmor-bin-exec), run on the host
// against folders of its own: which copy it starts, what it records, and that a trial runs once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/process.h"
#include "base/strings.h"
#include "testing/temp_dir.h"

namespace pelmor {
namespace {

constexpr char kLauncher[] = PELMOR_SOURCE_DIR "/tests/guest/image/pelmor-bin-exec";

class BinExecTest : public ::testing::Test {
 protected:
  // A program that says which copy it is and echoes its arguments.
  void Program(const std::string& file, const std::string& word) {
    dir_.WriteFile("bin/" + file, "#!/bin/sh\necho " + word + " \"$@\"\n");
    std::filesystem::permissions(dir_.Path("bin/" + file), std::filesystem::perms::owner_all);
  }

  base::Result<std::string> Launch() {
    base::RunOptions options;
    options.env = {{"PELMOR_BIN_DIR", dir_.Path("bin")}, {"PELMOR_BIN_RUN", dir_.Path("run")}};
    return base::RunChecked(base::Context::Background(),
                            {kLauncher, "pelmor-guest-agent", "-", "run", "--guest"}, options);
  }

  std::string Ran() {
    return std::string(base::TrimSpace(dir_.ReadFile("run/pelmor-guest-agent.ran")));
  }
  bool Armed() { return std::filesystem::exists(dir_.Path("run/pelmor-guest-agent.update")); }

  testing::TempDir dir_;
};

TEST_F(BinExecTest, AnArmedStagedCopyRunsOnceThenTheCommittedOne) {
  Program("pelmor-guest-agent", "committed");
  Program("pelmor-guest-agent.next", "trial");
  dir_.WriteFile("run/pelmor-guest-agent.update", "");

  auto first = Launch();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(base::TrimSpace(*first), "trial run --guest");
  EXPECT_EQ(Ran(), "trial");
  EXPECT_FALSE(Armed());

  auto second = Launch();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(base::TrimSpace(*second), "committed run --guest");
  EXPECT_EQ(Ran(), "committed");
}

TEST_F(BinExecTest, AMarkerWithoutAStagedCopyStartsTheCommittedOne) {
  Program("pelmor-guest-agent", "committed");
  dir_.WriteFile("run/pelmor-guest-agent.update", "");
  auto out = Launch();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(base::TrimSpace(*out), "committed run --guest");
  EXPECT_EQ(Ran(), "committed");
}

TEST_F(BinExecTest, AStagedCopyThatIsNotArmedWaits) {
  Program("pelmor-guest-agent", "committed");
  Program("pelmor-guest-agent.next", "trial");
  auto out = Launch();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(base::TrimSpace(*out), "committed run --guest");
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("bin/pelmor-guest-agent.next")));
}

// Before any push the committed name is only the image's link to its own copy: that is what runs,
// and what the launcher records.
TEST_F(BinExecTest, TheImagesLinkCountsAsTheImagesCopy) {
  Program("image-copy", "image");
  std::filesystem::create_symlink(dir_.Path("bin/image-copy"), dir_.Path("bin/pelmor-guest-agent"));
  (void)Launch();  // the image's own path does not exist on this machine
  EXPECT_EQ(Ran(), "image");
}

}  // namespace
}  // namespace pelmor
