// The guest machine for real: the test guest (Debian kernel, busybox initramfs) under QEMU with
// TCG, run as a cgroup unit, launched by one process and adopted by another, steered over QMP
// and powered off through its power-button handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "agent/platform/cgroup_unit_runner.h"
#include "agent/platform/qemu_launch.h"
#include "agent/platform/qmp.h"
#include "agent/platform/service_control.h"
#include "agent/platform/thick_disk.h"
#include "base/json_value.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"
#include "tests/machine/machine_spec.h"

namespace pelmor::platform {
namespace {

using base::Context;

// The file's content, or empty when it is not there (yet).
std::string readAll(const std::string& path) {
  base::Result<std::string> content = base::ReadFile(path);
  return content ? *content : std::string();
}

bool connects(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

base::Status run(std::vector<std::string> argv) {
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto out = base::RunChecked(ctx, std::move(argv));
  cancel();
  if (!out) return base::Fail(out.error());
  return {};
}

// Waits up to `bound` for `done`, checking every 100 ms.
bool eventually(base::Duration bound, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// The pieces a guest needs: a unit folder, a network namespace with a tap, the test guest and a
// QEMU wrapper that boots it, a state disk. Each test runs in a process of its own (CTest runs
// the cases one by one), so each suite sets these up for itself.
class MachineFixture : public ::testing::Test {
 protected:
  static void Prepare() {
    if (geteuid() != 0) {
      skip_ = "the guest machine tests need root (cgroups, network namespaces, taps)";
      return;
    }
    if (!base::LookPath("qemu-system-x86_64")) {
      skip_ = "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)";
      return;
    }
    if (!base::LookPath("ip")) {
      skip_ = "ip is not installed (Debian package iproute2)";
      return;
    }
    auto opened = CgroupUnitRunner::Open(fmt::format("pelmor-machine-test-{}", getpid()));
    if (!opened) {
      setup_error_ = "unit folder: " + opened.error().message();
      return;
    }
    units_ = opened->release();
    dir_ = new testing::TempDir();
    netns_ = fmt::format("pelmor-mt-{}", getpid());

    // The guest agent: anything that stays up will do.
    dir_->WriteFile("agent", "#!/bin/sh\nexec sleep 100000\n");
    chmod(dir_->Path("agent").c_str(), 0755);
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::minutes(5));
    base::RunOptions separate;
    separate.output = base::OutputMode::kSeparate;
    auto built = base::RunChecked(
        ctx,
        {std::string(PELMOR_SOURCE_DIR) + "/tests/guest/build-test-guest", dir_->Path("agent")},
        separate);
    cancel();
    if (!built) {
      setup_error_ = "build the test guest: " + built.error().message();
      return;
    }
    std::string guest(base::TrimSpace(*built));

    for (auto argv : std::vector<std::vector<std::string>>{
             {"ip", "netns", "add", netns_},
             {"ip", "-n", netns_, "tuntap", "add", "dev", "ptap0", "mode", "tap"},
             {"ip", "-n", netns_, "link", "set", "ptap0", "up"}}) {
      if (auto s = run(argv); !s) {
        setup_error_ = s.error().message();
        return;
      }
    }
    // QEMU runs inside the test's network namespace, where its tap lives, and boots the test
    // guest's kernel directly.
    dir_->WriteFile("qemu", fmt::format("#!/bin/sh\nexec ip netns exec {} qemu-system-x86_64 "
                                        "-kernel {}/vmlinuz -initrd {}/initrd.gz "
                                        "-append 'console=ttyS0 panic=-1 quiet' \"$@\"\n",
                                        netns_, guest, guest));
    chmod(dir_->Path("qemu").c_str(), 0755);
    if (auto s = AllocateThick(dir_->Path("disks/state.raw"), 64 << 20); !s) {
      std::filesystem::create_directories(dir_->Path("disks"));
      if (auto again = AllocateThick(dir_->Path("disks/state.raw"), 64 << 20); !again) {
        setup_error_ = again.error().message();
        return;
      }
    }
  }

  // Boots the guest, as a process that launches it and exits would, and waits until it is up.
  static void Boot() {
    // One process launches the guest and exits; this one, like a restarted agent, adopts it.
    auto launched_at = std::chrono::steady_clock::now();
    auto launched = base::RunChecked(Context::Background(),
                                     {PELMOR_MACHINE_LAUNCH, units_->root(), dir_->path()});
    if (!launched) {
      setup_error_ = "launch: " + launched.error().message();
      return;
    }
    launch_returned_ = std::chrono::steady_clock::now() - launched_at;
    bool first_line = eventually(std::chrono::seconds(120),
                                 [] { return !readAll(dir_->Path("log/serial.log")).empty(); });
    first_serial_line_ = std::chrono::steady_clock::now() - launched_at;
    bool up = first_line && eventually(std::chrono::seconds(120), [] {
                return readAll(dir_->Path("log/serial.log")).find("pelmor-test-guest: up") !=
                       std::string::npos;
              });
    if (!up) {
      setup_error_ = "the test guest never came up: " + LastLines(Context::Background(), Spec());
      return;
    }
    boot_ = std::chrono::steady_clock::now() - launched_at;
  }

  static void TearDownTestSuite() {
    skip_.clear();
    setup_error_.clear();
    if (units_ != nullptr) {
      units_->UnitKill(std::string(kGuestUnit));
      (void)units_->UnitStop(std::string(kGuestUnit));
      rmdir(units_->root().c_str());
    }
    if (!netns_.empty()) (void)run({"ip", "netns", "del", netns_});
    netns_.clear();
    if (launch_returned_.count() > 0) {
      auto ms = [](base::Duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
      };
      fmt::print(
          "machine: Launch returned after {} ms; first serial line after {} ms; guest up "
          "after {} ms (TCG)\n",
          ms(launch_returned_), ms(first_serial_line_), ms(boot_));
      launch_returned_ = {};
    }
    delete units_;
    units_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) PELMOR_SKIP_WITHOUT_PEER(skip_);
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  static QEMUSpec Spec() { return MachineSpec(dir_->path()); }

  static Guest Adopted() { return Adopt(*units_, Spec()); }

  static inline std::string skip_, setup_error_, netns_;
  static inline CgroupUnitRunner* units_ = nullptr;
  static inline testing::TempDir* dir_ = nullptr;
  static inline base::Duration launch_returned_{}, first_serial_line_{}, boot_{};
};

// Tests of a running guest, adopted from the process that launched it.
class MachineTest : public MachineFixture {
 protected:
  static void SetUpTestSuite() {
    Prepare();
    if (skip_.empty() && setup_error_.empty()) Boot();
  }
};

// Tests that launch a guest themselves.
class MachineLaunchTest : public MachineFixture {
 protected:
  static void SetUpTestSuite() { Prepare(); }
};

TEST_F(MachineTest, SecondProcessAdoptsTheRunningGuest) {
  EXPECT_TRUE(Running(Context::Background(), *units_, Spec()));
  Guest g = Adopted();
  EXPECT_EQ(g.unit(), "pelmor-guest.service");
  auto status = internal::qmpExecute(Context::Background(), g.QMPSock(), "query-status");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_NE(status->find("\"running\""), std::string::npos) << *status;
}

TEST_F(MachineTest, AcceleratorIsTcgThroughQueryKvm) {
  auto accel = Adopted().Accelerator(Context::Background());
  ASSERT_TRUE(accel) << accel.error().message();
  EXPECT_EQ(*accel, "tcg");
}

TEST_F(MachineTest, HotPluggedMemoryTwice) {
  Guest g = Adopted();
  EXPECT_EQ(*g.MemoryMB(Context::Background()), 512);
  ASSERT_TRUE(g.AddMemory(Context::Background()));
  EXPECT_EQ(*g.MemoryMB(Context::Background()), 1024);
  ASSERT_TRUE(g.AddMemory(Context::Background()));
  EXPECT_EQ(*g.MemoryMB(Context::Background()), 1536);
  auto dimms = internal::qmpExecute(Context::Background(), g.QMPSock(), "query-memory-devices");
  ASSERT_TRUE(dimms);
  EXPECT_NE(dimms->find("pelmor-dimm0"), std::string::npos);
  EXPECT_NE(dimms->find("pelmor-dimm1"), std::string::npos);
  // The slots are used up: the failed device leaves no backend behind.
  auto third = g.AddMemory(Context::Background());
  ASSERT_FALSE(third);
  auto memdev = internal::qmpExecute(Context::Background(), g.QMPSock(), "query-memdev");
  ASSERT_TRUE(memdev);
  EXPECT_EQ(memdev->find("pelmor-mem2"), std::string::npos) << *memdev;
}

TEST_F(MachineTest, StateDiskGrows) {
  Guest g = Adopted();
  int64_t size = 128 << 20;
  ASSERT_TRUE(ExtendThick(Spec().state_disk, size));
  auto s = g.ResizeStateDisk(Context::Background(), size);
  ASSERT_TRUE(s) << s.error().message();
  auto blocks = internal::qmpExecute(Context::Background(), g.QMPSock(), "query-block");
  ASSERT_TRUE(blocks);
  auto list = base::ParseJson(*blocks);
  ASSERT_TRUE(list) << list.error().message();
  int64_t seen = 0;
  for (const base::JsonValue& b : list->items()) {
    const base::JsonValue* device = b.Find("device");
    if (device == nullptr || device->AsString() != "pelmor-state") continue;
    const base::JsonValue* size = nullptr;
    if (const base::JsonValue* inserted = b.Find("inserted")) {
      if (const base::JsonValue* image = inserted->Find("image"))
        size = image->Find("virtual-size");
    }
    ASSERT_NE(size, nullptr) << *blocks;
    seen = size->AsInt64().value_or(-1);
  }
  EXPECT_EQ(seen, size);
}

TEST_F(MachineTest, SystemLinkOnATapInTheTestsNamespace) {
  Guest g = Adopted();
  // QEMU 7.2 does not show a link's state in any query; that it knows net1 and refuses a
  // netdev the guest lacks is what can be seen from outside.
  ASSERT_TRUE(g.SetSystemLink(Context::Background(), false));
  ASSERT_TRUE(g.SetSystemLink(Context::Background(), true));
  auto missing = g.SetServiceLink(Context::Background(), false);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("platform: QMP set_link: "));
  EXPECT_TRUE(g.AnnounceSelf(Context::Background()));
}

TEST_F(MachineTest, DebugConsoleArmConnectDisarm) {
  Guest g = Adopted();
  std::string console = DebugConsolePath(g.QMPSock());
  ASSERT_TRUE(DebugArm(Context::Background(), g.QMPSock(), console));
  EXPECT_TRUE(eventually(std::chrono::seconds(5), [&] { return connects(console); }));
  ASSERT_TRUE(DebugDisarm(Context::Background(), g.QMPSock()));
  EXPECT_FALSE(connects(console));
}

TEST_F(MachineTest, PowerButtonEndsQemu) {
  testing::LogCapture log;
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::minutes(3));
  auto s = PowerOffGuest(ctx, *units_, Spec().qmp_sock, log.log());
  cancel();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(eventually(std::chrono::seconds(30),
                         [] { return !Running(Context::Background(), *units_, Spec()); }));
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("ending it"), std::string::npos) << line;
  }
  EXPECT_TRUE(RemoveUnit(*units_, kGuestUnit));
}

TEST_F(MachineLaunchTest, LaunchStillLoadedThenStopLeavesNoProcess) {
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::minutes(2));
  auto g = Launch(ctx, *units_, Spec());
  cancel();
  ASSERT_TRUE(g) << g.error().message();
  auto busy =
      internal::waitUnitFree(Context::Background(), *units_, g->unit(), std::chrono::seconds(1));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(),
            "platform: unit pelmor-guest.service is still loaded after 1s (LoadState \"loaded\", "
            "ActiveState \"active\")");
  ASSERT_TRUE(g->Stop());
  // The unit's folder may outlive its last process for a moment (the kernel frees a cgroup after
  // its tasks are reaped); no process is what Stop promises.
  auto count = units_->ActiveProcesses(g->unit());
  EXPECT_TRUE((!count && count.error().Is(kErrNoJob)) || (count && *count == 0));
  EXPECT_TRUE(RemoveUnit(*units_, g->unit()));
  EXPECT_FALSE(Running(Context::Background(), *units_, Spec()));
}

TEST_F(MachineLaunchTest, QemuThatDiesAfterItsSocketsFailsTheLaunchWithItsLog) {
  QEMUSpec s = Spec();
  s.cpu_model = "no-such-cpu";
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::minutes(1));
  auto g = Launch(ctx, *units_, s);
  cancel();
  ASSERT_FALSE(g);
  EXPECT_THAT(g.error().message(),
              ::testing::StartsWith(
                  "platform: guest unit pelmor-guest.service exited during its launch: qemu: "));
  EXPECT_THAT(g.error().message(), ::testing::HasSubstr("no-such-cpu"));
  EXPECT_FALSE(Running(Context::Background(), *units_, s));
}

}  // namespace
}  // namespace pelmor::platform
