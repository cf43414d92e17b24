// pelmor-tray.exe installed where the install puts it, replaced by an update while it runs on a
// Wine desktop: it keeps running while pelmor-agent.exe.prev says the update has not committed,
// and once that is gone it ends and its successor runs in its place.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

// clang-format off
#include "base/win32.h"
#include <tlhelp32.h>
// clang-format on

#include "testing/x_desktop.h"

namespace pelmor::tray {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBase = "C:\\ProgramData\\pelmor\\agent";
const std::string kExe = kBase + "\\pelmor-tray.exe";
const std::string kPrev = kBase + "\\pelmor-agent.exe.prev";

// The process ids of every running pelmor-tray.exe.
std::set<DWORD> icons() {
  std::set<DWORD> ids;
  base::win32::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return ids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (std::wstring(entry.szExeFile) == L"pelmor-tray.exe") ids.insert(entry.th32ProcessID);
  }
  return ids;
}

// Waits up to `bound` for the running icons to be `want`'s answer.
template <typename Want>
std::set<DWORD> waitIcons(Want want, std::chrono::seconds bound) {
  std::set<DWORD> now = icons();
  for (const auto deadline = std::chrono::steady_clock::now() + bound;
       !want(now) && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(100ms)) {
    now = icons();
  }
  return now;
}

TEST(TrayRelaunchTest, AReplacedProgramGivesWayOnceTheUpdateCommitted) {
  PELMOR_SKIP_WITHOUT_X_PROGRAMS();
  testing::XServer x;
  ASSERT_TRUE(x.WaitUp()) << "Xvfb did not come up on " << x.display();
  // What an earlier run left goes first.
  std::error_code ignored;
  fs::remove_all("C:\\ProgramData\\pelmor", ignored);
  fs::create_directories(kBase);
  fs::copy_file(std::string("Z:") + PELMOR_TRAY_PROGRAM, kExe,
                fs::copy_options::overwrite_existing);
  std::ofstream(kPrev) << "";

  // However the test ends, no icon outlives it and the desktop closes.
  struct cleanup {
    ~cleanup() {
      for (DWORD id : icons()) {
        base::win32::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, id));
        if (process.valid()) ::TerminateProcess(process.get(), 0);
      }
      waitIcons([](const auto& ids) { return ids.empty(); }, 20s);
      std::error_code ignored;
      fs::remove_all("C:\\ProgramData\\pelmor", ignored);
    }
  };
  std::jthread desktop;
  cleanup done;
  desktop = std::jthread([&] {
    // Wine's starter returns when the program it started ends, its successor still running.
    (void)testing::OnDesktop(x, "pelmor-relaunch", kExe, {"--open"});
  });
  const std::set<DWORD> first = waitIcons([](const auto& ids) { return ids.size() == 1; }, 30s);
  ASSERT_EQ(first.size(), 1u);
  // Held open, the first icon's process keeps its id once it has ended: Wine gives a new process
  // the lowest free id, so without it the new icon can come back under the old one's number.
  base::win32::UniqueHandle first_icon(::OpenProcess(SYNCHRONIZE, FALSE, *first.begin()));
  ASSERT_TRUE(first_icon.valid());

  // The update puts a new program in its place while .prev exists (a running program can be
  // renamed, not overwritten): the old one keeps running.
  fs::copy_file(std::string("Z:") + PELMOR_TRAY_PROGRAM, kExe + ".new");
  ASSERT_TRUE(
      ::MoveFileExW(base::win32::Wide(kExe).c_str(), base::win32::Wide(kExe + ".old").c_str(), 0));
  ASSERT_TRUE(
      ::MoveFileExW(base::win32::Wide(kExe + ".new").c_str(), base::win32::Wide(kExe).c_str(), 0));
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(icons(), first);

  // The commit removes .prev: at the next reading the old program ends and the new one runs.
  // (A reading asks the service manager, which a busy machine can keep for many seconds.)
  fs::remove(kPrev);
  ASSERT_EQ(::WaitForSingleObject(first_icon.get(), 90'000), WAIT_OBJECT_0)
      << "the replaced icon did not end";
  const std::set<DWORD> next = waitIcons([](const auto& ids) { return ids.size() == 1; }, 30s);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NE(*next.begin(), *first.begin());
}

}  // namespace
}  // namespace pelmor::tray
