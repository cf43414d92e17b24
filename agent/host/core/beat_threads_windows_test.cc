#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>

#include "agent/host/core/beat.h"
#include "base/win32.h"

namespace pelmor::host {
namespace {

base::win32::SystemFunction<HRESULT WINAPI(HANDLE, PCWSTR)> procSetThreadDescription(
    L"kernel32.dll", "SetThreadDescription");

TEST(ThreadReportWindowsTest, ListsThisProcesssThreadsByIdNameAndTime) {
  auto* describe = procSetThreadDescription.get();
  ASSERT_NE(describe, nullptr);
  std::latch named(1), done(1);
  DWORD sleeper = 0;
  std::thread t([&] {
    sleeper = ::GetCurrentThreadId();
    describe(::GetCurrentThread(), L"stall-sleeper");
    named.count_down();
    done.wait();
  });
  named.wait();
  const std::string report = threadReport(1 << 20);
  done.count_down();
  t.join();

  EXPECT_NE(report.find(fmt::format("thread {} stall-sleeper: ran ", sleeper)), std::string::npos)
      << report;
  // This thread has no name; its line is there all the same.
  EXPECT_NE(report.find(fmt::format("thread {} (unnamed): ran ", ::GetCurrentThreadId())),
            std::string::npos)
      << report;
  EXPECT_TRUE(report.ends_with("kernel\n")) << report;
}

TEST(ThreadReportWindowsTest, StopsAtTheCap) { EXPECT_EQ(threadReport(10).size(), 10u); }

}  // namespace
}  // namespace pelmor::host
