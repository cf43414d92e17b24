// The data disks and their health on real block devices: a loop device with partitions and the
// disk this machine runs on, read by smartctl. (Stacks of device-mapper and md volumes are read
// from a sysfs tree of the test's own in block_devices_linux_test.cc.)
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/reportcard/readers.h"
#include "base/process.h"
#include "base/strings.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::reportcard {
namespace {

const base::Context kBackground = base::Context::Background();

bool run(std::vector<std::string> argv, std::string* out = nullptr, std::string input = "") {
  base::RunOptions options;
  options.input = std::move(input);
  base::Result<std::string> got = base::RunChecked(kBackground, argv, options);
  EXPECT_TRUE(got.has_value()) << got.error().message();
  if (got && out != nullptr) *out = std::string(base::TrimSpace(*got));
  return got.has_value();
}

// A 64 MiB image with two partitions behind a loop device, detached at the end.
class LoopDisk {
 public:
  explicit LoopDisk(const testing::TempDir& dir) : image_(dir.Path("disk.img")) {
    if (!run({"truncate", "-s", "64M", image_})) return;
    if (!run({"sfdisk", "-q", image_}, nullptr, "label: dos\n,24M,L\n,,L\n")) return;
    if (!run({"losetup", "-P", "-f", "--show", image_}, &device_)) return;
    // Some kernels leave the scan to user space: add the partitions when none appeared.
    struct stat st {};
    const std::string second = "/sys/class/block/" + device_.substr(5) + "p2";
    if (::stat(second.c_str(), &st) != 0) run({"partx", "-a", device_});
  }
  ~LoopDisk() {
    if (!device_.empty()) run({"losetup", "-d", device_});
  }
  const std::string& device() const { return device_; }

 private:
  std::string image_, device_;
};

// Mounts a fresh ext4 on `device` at `at` for the object's life.
class Mounted {
 public:
  Mounted(const std::string& device, const std::string& at) : at_(at) {
    ::mkdir(at.c_str(), 0755);
    mounted_ = run({"mkfs.ext4", "-q", "-F", device}) && run({"mount", device, at});
  }
  ~Mounted() {
    if (mounted_) run({"umount", at_});
  }
  bool ok() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

bool havePeers() {
  return ::geteuid() == 0 && base::LookPath("losetup") && base::LookPath("sfdisk") &&
         base::LookPath("mkfs.ext4") && base::LookPath("partx");
}

TEST(ReportcardPeerDisks, APartitionLeadsToItsWholeDisk) {
  if (!havePeers()) PELMOR_SKIP_WITHOUT_PEER("root, losetup, sfdisk, partx and mkfs.ext4");
  testing::TempDir dir;
  LoopDisk disk(dir);
  ASSERT_FALSE(disk.device().empty());
  {
    Mounted part(disk.device() + "p2", dir.Path("part"));
    ASSERT_TRUE(part.ok());
    base::Result<std::vector<std::string>> got = DataDisks(dir.Path("part/pelmor/not-yet"));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, std::vector<std::string>{disk.device()});
  }
  // A loop device has no health report: its row says so, with smartctl's own reason.
  if (!base::LookPath("/usr/sbin/smartctl")) {
    PELMOR_SKIP_WITHOUT_PEER("smartctl (smartmontools)");
  }
  std::vector<SMART> health = ReadSMART(kBackground, {disk.device()});
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(SMARTCheck(health[0]).detail, "could not read " + disk.device() + "'s health report: " +
                                              disk.device() + ": Unable to detect device type");
}

// This machine's own disk read by smartctl 7.3: a virtio disk answers without a health report.
TEST(ReportcardPeerDisks, ThisMachinesDiskThroughSmartctl) {
  if (!base::LookPath("/usr/sbin/smartctl")) {
    PELMOR_SKIP_WITHOUT_PEER("smartctl (smartmontools)");
  }
  base::Result<std::vector<std::string>> disks = DataDisks("/");
  if (!disks || disks->empty()) PELMOR_SKIP_WITHOUT_PEER("/ is on no block device");
  std::vector<SMART> health = ReadSMART(kBackground, *disks);
  ASSERT_EQ(health.size(), disks->size());
  for (const SMART& disk : health) {
    const Check row = SMARTCheck(disk);
    if (disk.device.starts_with("/dev/vd")) {
      EXPECT_EQ(row, (Check{"disk-health", kWarn,
                            "could not read " + disk.device + "'s health report: " + disk.device +
                                ": Unable to detect device type",
                            "nothing to fix; Pelmor cannot warn you before this disk fails"}));
    } else {
      EXPECT_FALSE(row.detail.empty()) << disk.device;
    }
  }
}

}  // namespace
}  // namespace pelmor::reportcard
