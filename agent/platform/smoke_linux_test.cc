/*
 * Runs the smoke test against an installed QEMU, or against a shell script that answers the help
 * queries and then plays the scratch machine. Each smoke test case builds a tree in a temporary
 * folder, with the emulator under the name smokeBinary expects, and checks the returned status,
 * its message or what is left behind. Cases that need the real emulator are skipped where it is
 * not installed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/platform/smoke.h"
#include "base/process.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// A tree of symbolic links to Debian's QEMU, laid out as a shipped build is.
void linkDebianTree(const testing::TempDir& tree) {
  fs::create_directories(tree.Path("share"));
  // LookPath's result is used unchecked, so callers must have asked haveQemu first.
  fs::create_symlink(*base::LookPath("qemu-system-x86_64"), tree.Path("qemu-system-x86_64.exe"));
  fs::create_symlink("/usr/share/qemu", tree.Path("share/qemu"));
}

// A fake emulator: answers the help queries from files and runs `machine` as the scratch machine.
void fakeTree(const testing::TempDir& tree, const std::string& devices, const std::string& machines,
              const std::string& machine) {
  tree.WriteFile("devices.txt", devices);
  tree.WriteFile("machines.txt", machines);
  // With -version as the only argument $2 is empty, so the case word is "-version " with a
  // trailing space. The scratch machine's arguments begin with -machine, match no pattern and fall
  // through to the machine commands.
  tree.WriteFile("qemu-system-x86_64.exe",
                 "#!/bin/sh\n"
                 "here=$(dirname \"$0\")\n"
                 "case \"$1 $2\" in\n"
                 "  '-version ') echo 'QEMU emulator version 7.2.0 (fake)'; exit 0 ;;\n"
                 "  '-device help') cat \"$here/devices.txt\"; exit 0 ;;\n"
                 "  '-M help') cat \"$here/machines.txt\"; exit 0 ;;\n"
                 "esac\n" +
                     machine + "\n");
  chmod(tree.Path("qemu-system-x86_64.exe").c_str(), 0755);
}

constexpr std::string_view kAllDevices =
    "name \"virtio-blk-pci\", bus PCI\nname \"virtio-net-pci\", bus PCI\n"
    "name \"virtio-serial-pci\", bus PCI\nname \"virtserialport\", bus virtio-serial-bus\n";
constexpr std::string_view kMachines =
    "Supported machines are:\npc                   Standard PC (alias of pc-i440fx-7.2)\n";

bool haveQemu() { return base::LookPath("qemu-system-x86_64").has_value(); }

TEST(SmokeTest, DebianQemuReachesRunning) {
  if (!haveQemu())
    PELMOR_SKIP_WITHOUT_PEER(
        "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)");
  testing::TempDir tree;
  linkDebianTree(tree);
  testing::LogCapture log;
  auto s = SmokeTest(base::Context::Background(), tree.path(), "tcg", "max", log.log());
  ASSERT_TRUE(s) << s.error().message();
  // One line for the version and one for the running machine; the passing help queries log
  // nothing.
  ASSERT_EQ(log.Lines().size(), 2u);
  // Any QEMU release and any distribution's suffix: the first line of `-version` is logged.
  EXPECT_THAT(log.Lines()[0],
              MatchesRegex("qemu smoke test: QEMU emulator version [0-9]+\\.[0-9]+.*"));
  EXPECT_EQ(log.Lines()[1],
            "qemu smoke test: scratch machine running (accel=\"tcg\" cpu=\"max\"); killing it");
}

TEST(SmokeTest, MachineThatStaysPausedFailsAtTheBound) {
  if (!haveQemu())
    PELMOR_SKIP_WITHOUT_PEER(
        "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)");
  testing::TempDir tree;
  // The scratch machine is given -L with this folder, so the real emulator behind the script finds
  // its firmware here.
  fs::create_directories(tree.Path("share"));
  fs::create_symlink("/usr/share/qemu", tree.Path("share/qemu"));
  // The real emulator, started paused: it never reaches running.
  fakeTree(
      tree, std::string(kAllDevices), std::string(kMachines),
      "echo 'waiting for cont' >&2; exec " + *base::LookPath("qemu-system-x86_64") + " -S \"$@\"");
  // Taken before the call to show that the test used its whole bound; a paused machine must not be
  // reported early.
  auto start = std::chrono::steady_clock::now();
  auto s = internal::smokeTest(base::Context::Background(), tree.path(), "tcg", "", {},
                               std::chrono::seconds(3));
  ASSERT_FALSE(s);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(s.error().message(),
            "qemu smoke test: scratch machine did not reach running within 3s: waiting for cont");
}

// Each case passes the checks before the one it is meant to fail. The first list lacks only
// virtserialport, the second has only versioned pc names, and the third gets as far as the
// machine, whose exit status and first error line must both show.
TEST(SmokeTest, FakeEmulators) {
  struct Case {
    std::string devices, machines, machine, want;
  } cases[] = {
      {"name \"virtio-blk-pci\"\nname \"virtio-net-pci\"\nname \"virtio-serial-pci\"\n",
       std::string(kMachines), "exit 0",
       "qemu smoke test: this qemu has no virtserialport device model"},
      {std::string(kAllDevices), "pc-i440fx-7.2        Standard PC\npc-q35-7.2  Q35\n", "exit 0",
       "qemu smoke test: this qemu has no `pc` machine type"},
      {std::string(kAllDevices), std::string(kMachines),
       "echo 'qemu: could not load PC BIOS' >&2; exit 1",
       "qemu smoke test: scratch machine exited before it ran (exit status 1): qemu: could not "
       "load PC BIOS"},
  };
  for (const Case& c : cases) {
    testing::TempDir tree;
    fakeTree(tree, c.devices, c.machines, c.machine);
    auto s = SmokeTest(base::Context::Background(), tree.path(), "tcg", "", {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
  }
}

TEST(SmokeTest, EmulatorThatCannotStart) {
  testing::TempDir tree;
  // The tree is empty, so the very first run fails to start.
  auto s = SmokeTest(base::Context::Background(), tree.path(), "tcg", "", {});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("qemu smoke test: -version: "));
  // Now the program starts and exits with 0, but its output lacks the text "QEMU emulator".
  tree.WriteFile("qemu-system-x86_64.exe", "#!/bin/sh\necho 'not qemu'\n");
  chmod(tree.Path("qemu-system-x86_64.exe").c_str(), 0755);
  EXPECT_EQ(SmokeTest(base::Context::Background(), tree.path(), "tcg", "", {}).error().message(),
            "qemu smoke test: -version printed \"not qemu\"");
}

TEST(SmokeTest, ScratchFolderIsGoneAfterwards) {
  testing::TempDir tree;
  testing::TempDir tmp;
  // The help checks pass, so the scratch folder is made before the machine exits with 3; failing
  // any earlier would prove nothing.
  fakeTree(tree, std::string(kAllDevices), std::string(kMachines), "exit 3");
  // A temporary folder of this test's own, so that only its scratch folders are seen.
  const char* old = getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  EXPECT_FALSE(SmokeTest(base::Context::Background(), tree.path(), "tcg", "", {}));
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(FirstLine, TrimsAndCuts) {
  // The blank first line is trimmed away before the cut, not returned as an empty line.
  EXPECT_EQ(internal::firstLine("  \nqemu: a\nb\n"), "qemu: a");
  EXPECT_EQ(internal::firstLine(""), "");
}

}  // namespace
}  // namespace pelmor::platform
