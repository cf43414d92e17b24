/*
 * Checks the wedge on Windows against a real named pipe limited to one instance. One test occupies
 * that instance, sees the wedge block in another thread, then frees it and sees the wedge finish;
 * the other covers an unset path and a missing pipe.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "agent/host/wedge.h"
#include "base/win32.h"
#include "testing/log_capture.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;

std::string PipeName(std::string_view what) {
  // The process id keeps test processes that run at the same time from sharing a pipe.
  return fmt::format("\\\\.\\pipe\\pelmor-test-wedge-{}-{}", ::GetCurrentProcessId(), what);
}

TEST(WedgeForTestWindows, WaitsWhileThePipesOneInstanceIsTaken) {
  Config cfg;
  cfg.wedge_fifo = PipeName("taken");
  const std::wstring name = base::win32::Wide(cfg.wedge_fifo);
  base::win32::UniqueHandle server(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr));
  ASSERT_TRUE(server.valid());
  // The test takes the only instance.
  base::win32::UniqueHandle taken(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(taken.valid());

  testing::LogCapture log;
  auto wedged = std::async(std::launch::async, [&] { wedgeForTest(cfg, log.log()); });
  // Still blocked after half a second, and nothing logged: the wedge is waiting for the instance.
  EXPECT_EQ(wedged.wait_for(500ms), std::future_status::timeout);
  EXPECT_TRUE(log.Lines().empty());

  // The instance free again: the wedge connects and moves on.
  taken.reset();
  ASSERT_TRUE(::DisconnectNamedPipe(server.get()));
  // If the wedge connects before this call, it returns zero with ERROR_PIPE_CONNECTED, which is a
  // connection all the same.
  if (!::ConnectNamedPipe(server.get(), nullptr)) {
    ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
  }
  ASSERT_EQ(wedged.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"wedge fixture: " + cfg.wedge_fifo +
                                     " got a reader; the observe loop is moving again"});
}

TEST(WedgeForTestWindows, UnsetOrMissingDoesNothing) {
  testing::LogCapture log;
  wedgeForTest(Config{}, log.log());
  Config cfg;
  cfg.wedge_fifo = PipeName("absent");
  // With no such pipe the open fails with an error other than ERROR_PIPE_BUSY, so the wedge
  // returns at once.
  wedgeForTest(cfg, log.log());
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace pelmor::host
