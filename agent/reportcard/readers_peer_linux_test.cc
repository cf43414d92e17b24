// The readers of this machine against what its own tools say.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/timex.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "agent/reportcard/linux_facts.h"
#include "agent/reportcard/linux_host_reader.h"
#include "agent/reportcard/readers.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::reportcard {
namespace {

const base::Context kBackground = base::Context::Background();

std::string output(std::vector<std::string> argv) {
  base::Result<std::string> out = base::RunChecked(kBackground, std::move(argv));
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out ? std::string(base::TrimSpace(*out)) : "";
}

TEST(ReportcardPeerReaders, MemoryAsProcMeminfo) {
  base::Result<std::string> meminfo = base::ReadFile("/proc/meminfo");
  ASSERT_TRUE(meminfo.has_value());
  for (const std::string& line : base::SplitLines(*meminfo)) {
    std::vector<std::string> fields = base::Fields(line);
    if (fields.size() < 2 || fields[0] != "MemTotal:") continue;
    EXPECT_EQ(MemTotalMB(), std::stoll(fields[1]) / 1024);
    return;
  }
  FAIL() << "no MemTotal in /proc/meminfo";
}

TEST(ReportcardPeerReaders, FreeSpaceAsDfBytes) {
  testing::TempDir dir;
  // df -m rounds up; the bytes shifted agree with the reader's rounding down.
  for (const std::string& path : {dir.path(), dir.Path("not/made/yet")}) {
    const int64_t want =
        std::stoll(output({"df", "-B1", "--output=avail", dir.path()}).substr(5)) >> 20;
    const int64_t got = DiskFreeMB(path);
    // Other tests write beside this one: allow a few MiB of drift between the two reads.
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(want), 64) << path;
    EXPECT_GT(got, 0);
  }
}

TEST(ReportcardPeerReaders, AlmostFullFileSystemReadsOne) {
  if (::geteuid() != 0) PELMOR_SKIP_WITHOUT_PEER("mounting a tmpfs needs root");
  testing::TempDir dir;
  const std::string mnt = dir.Path("small");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m"), 0) << errno;
  {
    std::ofstream fill(mnt + "/fill");
    fill << std::string(512 * 1024, 'x');
  }
  const std::string avail = output({"df", "-B1", "--output=avail", mnt});
  EXPECT_EQ(DiskFreeMB(mnt), 1) << avail;
  {
    std::ofstream fill(mnt + "/fill2");
    fill << std::string(512 * 1024, 'x');  // tmpfs is now full
  }
  EXPECT_EQ(DiskFreeMB(mnt), 1) << output({"df", "-B1", "--output=avail", mnt});
  EXPECT_EQ(DiskFreeMB(""), 0);
  ASSERT_EQ(::umount(mnt.c_str()), 0);
}

TEST(ReportcardPeerReaders, ClockAsAdjtimex) {
  struct timex state {};
  ASSERT_GE(::adjtimex(&state), 0);
  EXPECT_EQ(NTPSynced(kBackground), (state.status & STA_UNSYNC) != 0 ? "no" : "yes");
}

TEST(ReportcardPeerReaders, DataDisksAsLsblk) {
  testing::TempDir dir;
  const std::string source = output({"findmnt", "-n", "-o", "SOURCE", "--target", dir.path()});
  if (!source.starts_with("/dev/")) {
    PELMOR_SKIP_WITHOUT_PEER("the temporary folder is on no block device: " + source);
  }
  // The disk under the source: its parent kernel name, or itself for a whole disk.
  std::string disk = output({"lsblk", "-ndo", "PKNAME", source});
  disk = disk.empty() ? source : "/dev/" + disk;
  base::Result<std::vector<std::string>> got = DataDisks(dir.Path("not/made/yet"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, std::vector<std::string>{disk});
}

TEST(ReportcardPeerReaders, NoBlockDeviceIsAnError) {
  base::Result<std::vector<std::string>> got = DataDisks("/proc/self");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("/proc/self is on no block device"))
      << got.error().message();
}

// /dev/kvm can answer on a machine whose processor shows no virtualization (a nested module that
// boots no kernel): the row follows the flags, never the device alone.
TEST(ReportcardPeerReaders, HypervisorNeedsTheProcessorsFlags) {
  base::Result<std::string> cpuinfo = base::ReadFile("/proc/cpuinfo", 8 << 20);
  ASSERT_TRUE(cpuinfo.has_value());
  const std::set<std::string> flags = internal::cpuFlags(*cpuinfo);
  const bool virtualizes = flags.contains("vmx") || flags.contains("svm");
  LinuxHostReader reader({});
  const HypervisorState got = reader.Hypervisor(kBackground);
  EXPECT_FALSE(got.pending);
  if (!virtualizes) {
    EXPECT_FALSE(got.running);
  }
  base::UniqueFd kvm(::open("/dev/kvm", O_RDWR | O_CLOEXEC));
  if (virtualizes && !kvm.valid()) {
    EXPECT_FALSE(got.running);
  }
  EXPECT_EQ(reader.CPUAES(), flags.contains("aes"));
}

TEST(ReportcardPeerReaders, DevicesAndNames) {
  LinuxHostReader reader({});
  base::UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  EXPECT_EQ(reader.TAP(), tun.valid());
  base::Result<std::string> nsswitch = base::ReadFile("/etc/nsswitch.conf");
  EXPECT_EQ(reader.MDNS(), nsswitch && internal::resolvesLocal(*nsswitch));
  // A virtual adapter's unknown speed (-1 in sysfs) reads as unreadable.
  base::Result<std::string> speed = base::ReadFile("/sys/class/net/eth0/speed");
  if (speed && base::TrimSpace(*speed) == "-1") {
    EXPECT_EQ(reader.Speed("eth0"), 0u);
  }
  EXPECT_EQ(reader.Elevated(), ::geteuid() == 0);
}

}  // namespace
}  // namespace pelmor::reportcard
