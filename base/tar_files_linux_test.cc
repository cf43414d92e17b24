/*
 * Has Python write real archives and reads them back, so the reader is checked against another
 * implementation. PAX and GNU archives cover the two ways of storing a long name.
 */
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/tar_files.h"
#include "testing/peer.h"
#include "testing/python_tar.h"
#include "testing/temp_dir.h"

namespace pelmor::base {
namespace {

TEST(TarFilesTest, ReadsWhatAWriterOfEachFormatWrites) {
  if (!LookPath("python3")) PELMOR_SKIP_WITHOUT_PEER("python3 is not installed");
  testing::TempDir dir;
  // 158 bytes, with a last component of 125, so neither the 100-byte name field nor a split at a
  // slash can hold it.
  const std::string deep = "run/pelmor/backup/pelmor/members/" + std::string(120, 'x') + ".json";
  for (std::string format : {"PAX", "GNU"}) {
    SCOPED_TRACE(format);
    std::string tar = testing::PythonTar(dir, format, {{"members/a.json", "{}"}, {deep, "long"}});
    std::vector<TarFile> files = TarFiles(tar, 1 << 20);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "members/a.json");
    EXPECT_EQ(files[0].content, "{}");
    EXPECT_EQ(files[1].name, deep);
    EXPECT_EQ(files[1].content, "long");
    // Cut at the cap; a torn archive keeps what came before the tear.
    EXPECT_EQ(TarFiles(tar, 1)[1].content, "l");
    // Leaves "lo" of a body whose header promises four bytes, so that entry is dropped whole.
    std::vector<TarFile> torn = TarFiles(tar.substr(0, tar.rfind("long") + 2), 1 << 20);
    ASSERT_EQ(torn.size(), 1u);
    EXPECT_EQ(torn[0].name, "members/a.json");
  }
  std::string ustar = testing::PythonTar(dir, "USTAR", {{"a/b/c.json", "x"}});
  ASSERT_EQ(TarFiles(ustar, 10).size(), 1u);
  EXPECT_EQ(TarFiles(ustar, 10)[0].name, "a/b/c.json");
  EXPECT_TRUE(TarFiles("", 10).empty());
  // 'z' is no octal digit, so the checksum field cannot be read and the walk ends at the first
  // header.
  EXPECT_TRUE(TarFiles(std::string(512, 'z'), 10).empty());
}

}  // namespace
}  // namespace pelmor::base
