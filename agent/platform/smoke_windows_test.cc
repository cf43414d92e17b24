#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/platform/smoke.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "testing/helper_program.h"
#include "testing/temp_dir.h"

namespace pelmor::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A staged QEMU tree whose emulator is the fake, with `behaviour` as its fake-qemu.txt.
std::string StagedTree(const testing::TempDir& dir, std::string_view behaviour) {
  const std::string tree = dir.Path("qemu");
  fs::create_directories(tree + "\\share\\qemu");
  fs::copy_file(testing::BesideTestBinary("pelmor_fake_qemu.exe"),
                tree + "\\qemu-system-x86_64.exe");
  if (!behaviour.empty()) dir.WriteFile("qemu\\fake-qemu.txt", behaviour);
  return tree;
}

struct SmokeCase {
  std::string name;
  std::string behaviour;
  std::string cpu;
  std::string error;
  bool machine_started;  // the scratch machine was started (its arguments recorded)
};

// The fake never serves a monitor, so a machine it starts never reads as running: within the
// bound the test ends as a machine that stays in prelaunch does. (A machine reaching running
// needs QEMU itself and Unix sockets: the Windows list of the README.) The bound leaves a Wine
// process on a loaded machine the seconds it may take to start and write its first lines.
TEST(SmokeWindowsTest, AStagedTreeIsProvedOrRefusedWithTheReason) {
  const std::vector<SmokeCase> cases = {
      {"no running state within the bound", "", "max",
       "qemu smoke test: scratch machine did not reach running within 10s: fake qemu: no "
       "accelerator but tcg",
       true},
      {"machine exits at once", "exit-at-start\n", "",
       "qemu smoke test: scratch machine exited before it ran (exit status 1): "
       "qemu-system-x86_64: invalid accelerator whpx",
       true},
      {"device model missing", "drop-device virtserialport\n", "",
       "qemu smoke test: this qemu has no virtserialport device model", false},
      {"only versioned pc machines", "no-pc\n", "",
       "qemu smoke test: this qemu has no `pc` machine type", false},
      {"not a QEMU", "version Bochs x86 Emulator 2.7\n", "",
       "qemu smoke test: -version printed \"Bochs x86 Emulator 2.7\"", false},
  };
  for (const SmokeCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string tree = StagedTree(dir, c.behaviour);
    std::vector<std::string> lines;
    base::Logf logf([&](std::string_view line) { lines.emplace_back(line); });
    base::Status s =
        internal::smokeTest(base::Context::Background(), tree, "whpx:tcg", c.cpu, logf, 10s);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);

    base::Result<std::string> args = base::ReadFile(tree + "\\args.txt");
    ASSERT_EQ(args.has_value(), c.machine_started);
    if (!c.machine_started) continue;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "qemu smoke test: QEMU emulator version 7.2.0 (pelmor fake)");
    std::vector<std::string> got = base::Split(base::TrimSpace(*args), "\n");
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "-machine");
    EXPECT_EQ(got[1], "accel=whpx:tcg");
    const bool has_cpu = std::find(got.begin(), got.end(), "-cpu") != got.end();
    EXPECT_EQ(has_cpu, !c.cpu.empty());
    EXPECT_NE(std::find(got.begin(), got.end(), tree + "\\share\\qemu"), got.end());
    // The scratch folder named in its monitor's path is gone with the test.
    auto qmp = std::find(got.begin(), got.end(), "-qmp");
    ASSERT_NE(qmp, got.end());
    ASSERT_NE(qmp + 1, got.end());
    std::string socket = (qmp + 1)->substr(5, (qmp + 1)->find(",server") - 5);
    EXPECT_NE(socket.find("pelmor-qemu-smoke-"), std::string::npos) << socket;
    EXPECT_FALSE(fs::exists(fs::path(socket).parent_path()));
  }
}

TEST(SmokeWindowsTest, AnEmptyTreeFailsAtTheVersion) {
  testing::TempDir dir;
  base::Status s = SmokeTest(base::Context::Background(), dir.path(), "tcg", "", {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("qemu smoke test: -version: "))
      << s.error().message();
}

}  // namespace
}  // namespace pelmor::platform
