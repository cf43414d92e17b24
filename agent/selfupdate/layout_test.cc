// The layout's cases that make no directory link, which run on both systems.
#include "agent/selfupdate/layout.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/selfupdate/layout_fixture.h"

namespace pelmor::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::LayoutTest;
using testing::read;
using testing::write;

TEST_F(LayoutTest, RunFolderMessages) {
  for (std::string bad : {"", "a b", "a/b", "a\tb", "a\nb", "a\rb"}) {
    base::Status s = layout_.WriteTarget(bad);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("selfupdate: bad update target \""));
  }
  EXPECT_FALSE(fs::exists(layout_.TargetPath()));
  ASSERT_TRUE(layout_.WriteTarget("stable"));
  EXPECT_EQ(read(layout_.TargetPath()), "stable\n");

  EXPECT_FALSE(layout_.TakeFailure());
  ASSERT_TRUE(layout_.WriteFailure("v2", "it did not\nstart at all"));
  EXPECT_EQ(read(layout_.FailurePath()), "v2 it did not start at all\n");
  auto failure = layout_.TakeFailure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->first, "v2");
  EXPECT_EQ(failure->second, "it did not start at all");
  EXPECT_FALSE(fs::exists(layout_.FailurePath()));
  write(layout_.FailurePath(), "  \n");
  EXPECT_FALSE(layout_.TakeFailure());
  EXPECT_FALSE(fs::exists(layout_.FailurePath()));

  write(layout_.ResultPath(), "ok\n");
  ASSERT_TRUE(layout_.ReadResult());
  EXPECT_TRUE(layout_.ReadResult()->ok);
  EXPECT_EQ(layout_.ReadResult()->line, "");
  write(layout_.ResultPath(), " failed install: no \n");
  EXPECT_FALSE(layout_.ReadResult()->ok);
  EXPECT_EQ(layout_.ReadResult()->line, "install: no");
  write(layout_.ResultPath(), "okay fine");
  EXPECT_FALSE(layout_.ReadResult());

  EXPECT_EQ(layout_.StartedRelease(), "");
  ASSERT_TRUE(layout_.WriteStarted("v2"));
  EXPECT_EQ(read(layout_.StartedPath()), "v2\n");
  EXPECT_EQ(layout_.StartedRelease(), "v2");
  layout_.ClearStarted();
  EXPECT_EQ(layout_.StartedRelease(), "");
}

}  // namespace
}  // namespace pelmor::selfupdate
