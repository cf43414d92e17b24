#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "agent/platform/qemu_launch.h"
#include "agent/platform/qemu_launch_test_fixture.h"
#include "testing/platform/fake_unit_runner.h"
#include "testing/temp_dir.h"

namespace pelmor::platform {
namespace {

using testing::FakeUnitRunner;

TEST(Launch, RemovesStaleSocketAndWaitsForTheNewOne) {
  testing::TempDir dir;
  FakeUnitRunner units;
  QEMUSpec s = specIn(dir);
  dir.WriteFile("run/control.sock", "");  // left by an earlier QEMU
  std::jthread qemu([&](std::stop_token stop) {
    while (!stop.stop_requested() && fileExists(s.control_sock)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (!stop.stop_requested() && units.Starts().empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ofstream(s.control_sock) << "";
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto g = Launch(ctx, units, s);
  cancel();
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->unit(), "g.service");
  EXPECT_EQ(g->ControlSock(), s.control_sock);
  ASSERT_EQ(units.Starts().size(), 1u);
  EXPECT_EQ(units.Starts()[0][0], "--unit=g.service");
  // The socket folder (made 0755 by the test) is closed to others' reading and writing, and
  // the serial log exists.
  struct stat st;
  ASSERT_EQ(stat(dir.Path("run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  EXPECT_TRUE(fileExists(s.serial_log));
}

TEST(SecureSocketDir, ClosesOwnFolderToReadingKeepsPassageRefusesSharedOne) {
  testing::TempDir dir;
  struct stat st;
  // Made here: private. Our own: closed to others' reading and writing, but whether others may
  // pass is left to whoever made it (the admin socket opens its folder for an installing user).
  for (auto [before, after] : std::vector<std::pair<mode_t, mode_t>>{
           {0, 0700}, {0755, 0711}, {0777 & ~02, 0711}, {0711, 0711}, {0700, 0700}}) {
    SCOPED_TRACE(before);
    std::string own = dir.Path(fmt::format("own{:o}", before));
    if (before != 0) {
      std::filesystem::create_directories(own);
      chmod(own.c_str(), before);
    }
    ASSERT_TRUE(internal::secureSocketDir("QMP", own + "/qmp.sock"));
    stat(own.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, after);
  }

  std::filesystem::create_directories(dir.Path("shared"));
  chmod(dir.Path("shared").c_str(), 01777);
  auto refused = internal::secureSocketDir("QMP", dir.Path("shared/qmp.sock"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("is open to others (mode 1777"), std::string::npos)
      << refused.error().message();
  stat(dir.Path("shared").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 01777u);

  // A launch into such a folder does not go on.
  FakeUnitRunner units;
  QEMUSpec s = specIn(dir);
  s.qmp_sock = dir.Path("shared/qmp.sock");
  EXPECT_FALSE(Launch(base::Context::Background(), units, s));
  EXPECT_TRUE(units.Starts().empty());
}

TEST(SerialLog, RotatesOnlyPastThirtyTwoMiB) {
  testing::TempDir dir;
  std::string log = dir.Path("log/serial.log");
  internal::prepareSerialLog(log);
  ASSERT_TRUE(fileExists(log));
  struct stat st;
  stat(log.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  ASSERT_EQ(truncate(log.c_str(), internal::kSerialLogMax), 0);
  internal::prepareSerialLog(log);
  EXPECT_FALSE(fileExists(log + ".prev"));
  stat(log.c_str(), &st);
  EXPECT_EQ(st.st_size, internal::kSerialLogMax);

  ASSERT_EQ(truncate(log.c_str(), internal::kSerialLogMax + 1), 0);
  internal::prepareSerialLog(log);
  ASSERT_TRUE(fileExists(log + ".prev"));
  stat((log + ".prev").c_str(), &st);
  EXPECT_EQ(st.st_size, internal::kSerialLogMax + 1);
  stat(log.c_str(), &st);
  EXPECT_EQ(st.st_size, 0);
  internal::prepareSerialLog("");  // nothing to do
}

}  // namespace
}  // namespace pelmor::platform
