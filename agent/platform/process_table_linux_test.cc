/*
 * Runs a real child through the Linux process table: a copy of /bin/sleep is spawned, found by pid
 * in List(), ended through End() and reaped by the test last.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "agent/platform/process_table.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace pelmor::platform {
namespace {

TEST(LinuxProcessTable, FindsAProgramByItsFileNameAndEndsIt) {
  testing::TempDir dir;
  // List() is expected to report the file name without its folder, so the copy's name is what the
  // test looks for.
  const std::string program = dir.Path("pelmor-tray.exe");
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  pid_t pid = 0;
  const char* argv[] = {program.c_str(), "1000", nullptr};
  ASSERT_EQ(
      ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  LinuxProcessTable table;
  base::Result<std::vector<RunningProcess>> running = table.List();
  ASSERT_TRUE(running) << running.error().message();
  bool found = false;
  for (const RunningProcess& p : *running) {
    if (p.pid == static_cast<uint32_t>(pid)) {
      found = true;
      EXPECT_EQ(p.name, "pelmor-tray.exe");
    }
  }
  EXPECT_TRUE(found);
  // A zombie counts as ended: the parent reaps it.
  ASSERT_TRUE(table.End(static_cast<uint32_t>(pid), std::chrono::seconds(10)));
  int status = 0;
  // End() left the zombie for its parent, so the status is still here to collect. Once it is, the
  // pid names no process and the second End() fails.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(table.End(static_cast<uint32_t>(pid), std::chrono::seconds(1)));
}

}  // namespace
}  // namespace pelmor::platform
