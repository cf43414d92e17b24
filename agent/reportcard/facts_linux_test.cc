/*
 * Feeds the parsers small texts in the shape of /proc/cpuinfo and nsswitch.conf, and checks the
 * size and path helpers at their edges. Only the path test needs a real folder.
 */
#include <gtest/gtest.h>

#include "agent/reportcard/linux_facts.h"
#include "testing/temp_dir.h"

namespace pelmor::reportcard::internal {
namespace {

TEST(CPUFlags, FlagsAndFeaturesLines) {
  EXPECT_TRUE(cpuFlags("processor\t: 0\nflags\t\t: fpu vme aes avx\n").contains("aes"));
  EXPECT_TRUE(cpuFlags("Features\t: fp asimd aes pmull\n").contains("aes"));
  // Neither a longer word such as aesni nor a match on another key's line counts as the flag.
  EXPECT_FALSE(cpuFlags("flags\t\t: fpu vme aesni\nmodel name\t: aes box\n").contains("aes"));
  EXPECT_TRUE(cpuFlags("flags : svm\n").contains("svm"));
}

TEST(ResolvesLocal, HostsLine) {
  struct Case {
    const char* text;
    bool want;
  };
  for (const Case& c : {
           // Plain files and dns do not resolve .local names; an mdns prefix or the exact word
           // resolve does. Comments are cut off first, and the key must be exactly hosts.
           Case{"passwd: files\nhosts:          files dns\n", false},
           Case{"hosts: files mdns4_minimal [NOTFOUND=return] dns\n", true},
           Case{"hosts: files mdns_minimal dns\n", true},
           Case{"hosts: files resolve [!UNAVAIL=return] dns\n", true},
           Case{"# hosts: files mdns4\nhosts: files dns\n", false},
           Case{"hosts: files dns # mdns4 later\n", false},
           Case{"hostsx: mdns\n", false},
           Case{"", false},
       }) {
    EXPECT_EQ(resolvesLocal(c.text), c.want) << c.text;
  }
}

TEST(FreeMB, UnderAMiBIsNotUnreadable) {
  EXPECT_EQ(freeMB(0, 4096), 1);
  EXPECT_EQ(freeMB(128, 4096), 1);  // 512 KiB
  EXPECT_EQ(freeMB(256, 4096), 1);  // 1 MiB
  EXPECT_EQ(freeMB(511, 4096), 1);  // just under 2 MiB: rounded down
  EXPECT_EQ(freeMB(512, 4096), 2);
  // 2^40 blocks hold 2^20 whole groups of 2^20 blocks, and each group is 4096 MiB, which gives
  // 2^32.
  EXPECT_EQ(freeMB(uint64_t{1} << 40, 4096), int64_t{1} << 32);
}

TEST(NearestExisting, WalksUp) {
  testing::TempDir dir;
  EXPECT_EQ(nearestExisting(dir.path()), dir.path());
  // Three missing levels are climbed, one at a time.
  EXPECT_EQ(nearestExisting(dir.Path("not/yet/made")), dir.path());
  EXPECT_EQ(nearestExisting("/no-such-root-folder/x"), "/");
}

}  // namespace
}  // namespace pelmor::reportcard::internal
