/*
 * Exercises the header backup on disk files in a temporary folder, checking both the copy and the
 * exact log lines. Two tests format a real volume with cryptsetup and are skipped where it is not
 * installed; the others write small or zero-filled files by hand. Each test gets a fresh fixture,
 * so no disk or copy exists until the test creates it.
 */
#include "agent/host/machine/luks_header.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/context.h"
#include "base/process.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class LuksHeaderTest : public ::testing::Test {
 protected:
  // Declared first because the paths below are built from it, and members are initialised in
  // declaration order.
  pelmor::testing::TempDir dir_;
  std::string disk_ = dir_.Path("disks/data.img");
  std::string copy_ = dir_.Path("disks/data-header.img");
  pelmor::testing::LogCapture capture_;
  const DataFolder paths_ = DataFolder::Linux(dir_.path());

  // A real LUKS2 volume on a plain 32 MiB file.
  void Format() {
    if (base::LookPath("cryptsetup").has_value() == false) {
      PELMOR_SKIP_WITHOUT_PEER("cryptsetup is not installed (Debian package cryptsetup-bin)");
    }
    dir_.WriteFile("disks/key", "correct horse battery staple");
    // Extends the empty file to 32 MiB, twice the size of the header area, so the full 16 MiB can
    // be read from it.
    ASSERT_EQ(::truncate(CreateEmpty(disk_).c_str(), 32 << 20), 0);
    // Batch mode keeps cryptsetup from asking for confirmation, and PBKDF2 forced to 1000
    // iterations keeps the formatting quick.
    base::Result<std::string> out = base::RunChecked(
        base::Context::Background(),
        {"cryptsetup", "luksFormat", "--type", "luks2", "--batch-mode", "--pbkdf", "pbkdf2",
         "--pbkdf-force-iterations", "1000", "--key-file", dir_.Path("disks/key"), disk_});
    ASSERT_TRUE(out) << out.error().message();
  }

  std::string CreateEmpty(const std::string& path) {
    // WriteFile is given paths relative to the folder, so the folder's prefix and the slash after
    // it (the + 1) are cut off.
    dir_.WriteFile(path.substr(dir_.path().size() + 1), "");
    return path;
  }
};

TEST_F(LuksHeaderTest, CopiesTheHeaderOfARealVolumeOnce) {
  Format();
  // A skip or fatal failure inside Format returns only from Format, so the test has to stop itself
  // here.
  if (IsSkipped() || HasFatalFailure()) return;
  internal::backupLUKSHeader(paths_, disk_, capture_.log());
  EXPECT_THAT(capture_.Lines(), ElementsAre("kept the data volume's LUKS header at " + copy_ +
                                            " (16777216 bytes) -- back it up with the flock id"));
  std::string header = dir_.ReadFile("disks/data-header.img");
  ASSERT_EQ(header.size(), kLuksHeaderSize);
  EXPECT_EQ(header, dir_.ReadFile("disks/data.img").substr(0, kLuksHeaderSize));
  EXPECT_EQ(header.substr(0, 6), "LUKS\xba\xbe");
  struct stat st {};
  ASSERT_EQ(::stat(copy_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // cryptsetup itself takes the copy for a LUKS2 header.
  base::Result<std::string> dump =
      base::RunChecked(base::Context::Background(), {"cryptsetup", "luksDump", copy_});
  ASSERT_TRUE(dump) << dump.error().message();
  EXPECT_THAT(*dump, ::testing::HasSubstr("Version:       \t2"));

  // A full-size copy is left alone, even when the disk's header has changed since.
  capture_.Clear();
  // The filler has the right size but no LUKS magic, so finding it unchanged afterwards proves
  // that the copy was not rewritten.
  dir_.WriteFile("disks/data-header.img", std::string(kLuksHeaderSize, 'x'));
  internal::backupLUKSHeader(paths_, disk_, capture_.log());
  EXPECT_THAT(capture_.Lines(), IsEmpty());
  EXPECT_EQ(dir_.ReadFile("disks/data-header.img"), std::string(kLuksHeaderSize, 'x'));
}

TEST_F(LuksHeaderTest, ACopyOneByteShortIsReplaced) {
  Format();
  if (IsSkipped() || HasFatalFailure()) return;
  // At 16777215 bytes the file misses the size check by one and has to be replaced.
  dir_.WriteFile("disks/data-header.img", std::string(kLuksHeaderSize - 1, 'x'));
  internal::backupLUKSHeader(paths_, disk_, capture_.log());
  EXPECT_EQ(capture_.Lines().size(), 1u);
  EXPECT_EQ(dir_.ReadFile("disks/data-header.img"),
            dir_.ReadFile("disks/data.img").substr(0, kLuksHeaderSize));
}

TEST_F(LuksHeaderTest, ADiskThatIsNotLuksLeavesNoCopyAndNoLine) {
  // Longer than the header area, so it is the missing magic, not a short read, that ends the
  // backup.
  dir_.WriteFile("disks/data.img", std::string(kLuksHeaderSize + 4096, '\0'));
  internal::backupLUKSHeader(paths_, disk_, capture_.log());
  EXPECT_THAT(capture_.Lines(), IsEmpty());
  EXPECT_NE(::access(copy_.c_str(), F_OK), 0);
}

TEST_F(LuksHeaderTest, FailuresAreLogged) {
  // An empty disk path returns before any file is looked at, so nothing is logged.
  internal::backupLUKSHeader(paths_, "", capture_.log());
  EXPECT_THAT(capture_.Lines(), IsEmpty());

  // No disk file has been written yet, so opening it fails.
  internal::backupLUKSHeader(paths_, disk_, capture_.log());
  EXPECT_THAT(capture_.Lines(), ElementsAre("luks header backup: cannot read " + disk_ + ": open " +
                                            disk_ + ": no such file or directory"));

  capture_.Clear();
  // Three of the six magic bytes are there: the first read gets 3, the next gets 0, hence
  // "unexpected EOF" rather than "EOF".
  dir_.WriteFile("disks/data.img", "LUK");
  internal::backupLUKSHeader(paths_, disk_, capture_.log());
  EXPECT_THAT(capture_.Lines(),
              ElementsAre("luks header backup: cannot read " + disk_ + ": unexpected EOF"));

  capture_.Clear();
  // The magic matches, so the backup goes on to the full header and runs out after 1006 bytes.
  dir_.WriteFile("disks/data.img", std::string("LUKS\xba\xbe", 6) + std::string(1000, '\0'));
  internal::backupLUKSHeader(paths_, disk_, capture_.log());
  EXPECT_THAT(capture_.Lines(), ElementsAre("luks header backup: " + disk_ +
                                            " is shorter than its own header: unexpected EOF"));
  // The short read returns before the write, so no partial copy is left behind.
  EXPECT_NE(::access(copy_.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace pelmor::host
