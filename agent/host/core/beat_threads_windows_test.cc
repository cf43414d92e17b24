#include <gtest/gtest.h>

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
  // The system's own events: the C++ library's waits of this toolchain can miss a wake-up.
  base::win32::UniqueHandle named(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  base::win32::UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(named.valid() && done.valid());
  DWORD sleeper = 0;
  std::thread t([&] {
    sleeper = ::GetCurrentThreadId();
    describe(::GetCurrentThread(), L"stall-sleeper");
    ::SetEvent(named.get());
    ::WaitForSingleObject(done.get(), INFINITE);
  });
  ::WaitForSingleObject(named.get(), INFINITE);
  const std::string report = threadReport(1 << 20);
  ::SetEvent(done.get());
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
