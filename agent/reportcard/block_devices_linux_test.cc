#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "agent/reportcard/linux_block_devices.h"
#include "testing/temp_dir.h"

namespace pelmor::reportcard::internal {
namespace {

namespace fs = std::filesystem;

// A sysfs-like tree: disks with partitions, and stacked devices whose `slaves` link to members.
class SysTree {
 public:
  std::string Disk(const std::string& name) {
    fs::create_directories(root() / name);
    return (root() / name).string();
  }
  std::string Partition(const std::string& disk, const std::string& name) {
    fs::create_directories(root() / disk / name);
    dir_.WriteFile("block/" + disk + "/" + name + "/partition", "1\n");
    return (root() / disk / name).string();
  }
  std::string Stacked(const std::string& name, const std::vector<std::string>& members) {
    fs::create_directories(root() / name / "slaves");
    for (const std::string& member : members) {
      fs::create_symlink(member, root() / name / "slaves" / fs::path(member).filename());
    }
    return (root() / name).string();
  }

 private:
  fs::path root() const { return fs::path(dir_.path()) / "block"; }
  testing::TempDir dir_;
};

TEST(WholeDisksOf, PartitionsAndStacks) {
  SysTree sys;
  const std::string vda = sys.Disk("vda");
  EXPECT_EQ(wholeDisksOf(vda), std::vector<std::string>{"/dev/vda"});
  EXPECT_EQ(wholeDisksOf(sys.Partition("vda", "vda2")), std::vector<std::string>{"/dev/vda"});

  // A mirror over partitions of two disks, and a mapped volume over the mirror.
  const std::string sda1 = (sys.Disk("sda"), sys.Partition("sda", "sda1"));
  const std::string nvme = (sys.Disk("nvme0n1"), sys.Partition("nvme0n1", "nvme0n1p3"));
  const std::string md0 = sys.Stacked("md0", {sda1, nvme});
  EXPECT_EQ(wholeDisksOf(md0), (std::vector<std::string>{"/dev/nvme0n1", "/dev/sda"}));
  const std::string dm = sys.Stacked("dm-0", {md0});
  EXPECT_EQ(wholeDisksOf(dm), (std::vector<std::string>{"/dev/nvme0n1", "/dev/sda"}));

  // Two volumes on partitions of one disk name it once.
  const std::string sda2 = sys.Partition("sda", "sda2");
  EXPECT_EQ(wholeDisksOf(sys.Stacked("dm-1", {sda1, sda2})), std::vector<std::string>{"/dev/sda"});
}

}  // namespace
}  // namespace pelmor::reportcard::internal
