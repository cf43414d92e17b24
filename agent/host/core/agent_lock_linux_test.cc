// The agent lock on Linux: the modes of the folders it makes and the holder's process id.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/host/core/agent_lock.h"
#include "base/read_file.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

TEST(AgentLock, ASecondAgentOnTheFolderIsRefusedUntilTheFirstEnds) {
  testing::TempDir dir;
  const DataFolder folder = DataFolder::Linux(dir.Path("data"));
  EXPECT_EQ(AgentLockHolder(folder), std::nullopt) << "nothing is made by the question";
  struct stat st {};
  EXPECT_NE(::stat(dir.Path("data").c_str(), &st), 0);

  base::Result<base::UniqueFd> first = HoldAgentLock(folder);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(::stat(dir.Path("data/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(dir.Path("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0711u) << "an installing user may still pass to the admin socket";
  EXPECT_EQ(base::ReadFile(AgentLockPath(folder)).value_or(""), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(AgentLockHolder(folder), ::getpid());

  base::Result<base::UniqueFd> second = HoldAgentLock(folder);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "pelmor is already running here (pid " + std::to_string(::getpid()) + ")");

  // Another data folder is another node.
  EXPECT_TRUE(HoldAgentLock(DataFolder::Linux(dir.Path("other"))));

  first->Close();
  EXPECT_EQ(AgentLockHolder(folder), std::nullopt);
  EXPECT_TRUE(HoldAgentLock(folder));
}

}  // namespace
}  // namespace pelmor::host
