/*
 * Checks readBeneath on real files in a temporary folder: what it reads, what it refuses and where
 * its size limit lies.
 */
#include "agent/guestagent/core/beneath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace pelmor::guestagent::internal {
namespace {

TEST(BeneathTest, ReadsOnlyRegularFilesBelowTheRootWithoutBlocking) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Path("root/sub"));
  std::ofstream(dir.Path("root/sub/plain")) << "text";
  std::ofstream(dir.Path("outside")) << "secret";
  ASSERT_EQ(::mkfifo(dir.Path("root/fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir.Path("root/zero"));
  // These two links lead out of the root, while "via" below stays inside it and must be refused
  // all the same, because no link is followed even when its target is allowed.
  std::filesystem::create_symlink(dir.Path("outside"), dir.Path("root/out"));
  std::filesystem::create_symlink("sub", dir.Path("root/via"));
  std::ofstream(dir.Path("root/big")) << std::string(2048, 'x');

  const std::string root = dir.Path("root");
  base::Result<std::string> plain = readBeneath(root, "sub/plain");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, "text");

  // Each of these fails at once: a FIFO never waits for a writer, a device is never read.
  for (const char* bad : {"fifo", "zero", "out", "via/plain", "../outside", "sub"}) {
    // "../outside" is an existing file, so only the confinement can refuse it. "sub" lies inside
    // and can be opened, but is a folder and not a regular file.
    EXPECT_FALSE(readBeneath(root, bad)) << bad;
  }
  base::Result<std::string> fifo = readBeneath(root, "fifo");
  ASSERT_FALSE(fifo);
  // This wording comes from the check after the open, so the FIFO was really opened without a
  // writer and then turned down.
  EXPECT_EQ(fifo.error().message(), "read " + root + "/fifo: not a regular file");

  // The limit is inclusive: the file's 2048 bytes pass at 2048 and fail at 2047.
  EXPECT_TRUE(readBeneath(root, "big", 2048));
  base::Result<std::string> big = readBeneath(root, "big", 2047);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Errno(), EFBIG);
}

}  // namespace
}  // namespace pelmor::guestagent::internal
