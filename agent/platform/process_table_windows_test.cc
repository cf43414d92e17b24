// The process table through the system's own snapshot: a program of the test's own, started
// under the icon program's name, found by that name and ended.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/platform/process_table.h"
#include "base/win32.h"
#include "base/windows_command_line.h"
#include "testing/helper_program.h"
#include "testing/temp_dir.h"

namespace pelmor::platform {
namespace {

using namespace std::chrono_literals;

// The platform's helper program copied in as `name` and started sleeping for a minute.
PROCESS_INFORMATION StartAs(const testing::TempDir& dir, const std::string& name) {
  const std::string program = dir.Path(name);
  std::filesystem::copy_file(testing::BesideTestBinary("pelmor_platform_helper.exe"), program);
  std::wstring line = base::win32::Wide(base::WindowsCommandLine({program, "sleep", "60000"}));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &started)) {
    ADD_FAILURE() << base::win32::LastError("CreateProcessW").message();
  }
  return started;
}

TEST(WindowsProcessTableTest, FindsAProgramByItsFileNameAndEndsItWithExitCodeZero) {
  testing::TempDir dir;
  PROCESS_INFORMATION tray = StartAs(dir, "pelmor-tray.exe");
  ASSERT_NE(tray.hProcess, nullptr);
  base::win32::UniqueHandle process(tray.hProcess), thread(tray.hThread);

  WindowsProcessTable table;
  base::Result<std::vector<RunningProcess>> running = table.List();
  ASSERT_TRUE(running) << running.error().message();
  int found = 0;
  for (const RunningProcess& p : *running) {
    if (p.pid == tray.dwProcessId) {
      ++found;
      EXPECT_EQ(p.name, "pelmor-tray.exe");
    }
    EXPECT_NE(p.pid, 0u);
  }
  EXPECT_EQ(found, 1);

  ASSERT_TRUE(table.End(tray.dwProcessId, 10s));
  EXPECT_EQ(::WaitForSingleObject(process.get(), 0), WAIT_OBJECT_0);
  DWORD code = 99;
  ASSERT_TRUE(::GetExitCodeProcess(process.get(), &code));
  EXPECT_EQ(code, 0u);
  // Still held by the test: its end is already met.
  EXPECT_TRUE(table.End(tray.dwProcessId, 1s));
}

// Windows refuses to open an id whose process is gone; Wine keeps the ended process's object a
// while and answers it as ended.
TEST(WindowsProcessTableTest, AProcessThatIsGoneIsNotListedAndIsRefusedOrAlreadyEnded) {
  testing::TempDir dir;
  PROCESS_INFORMATION started = StartAs(dir, "pelmor-gone.exe");
  ASSERT_NE(started.hProcess, nullptr);
  const DWORD pid = started.dwProcessId;
  ASSERT_TRUE(::TerminateProcess(started.hProcess, 3));
  ASSERT_EQ(::WaitForSingleObject(started.hProcess, 10000), WAIT_OBJECT_0);
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);

  WindowsProcessTable table;
  base::Result<std::vector<RunningProcess>> running = table.List();
  ASSERT_TRUE(running);
  for (const RunningProcess& p : *running) EXPECT_NE(p.name, "pelmor-gone.exe");
  base::Status ended = table.End(pid, 1s);
  if (!ended) {
    EXPECT_TRUE(ended.error().message().starts_with(fmt::format("open process {}: ", pid)))
        << ended.error().message();
  }
}

}  // namespace
}  // namespace pelmor::platform
