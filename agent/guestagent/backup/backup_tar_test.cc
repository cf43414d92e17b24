/*
 * Feeds archives written by Python's tarfile, an independent writer, to TarFiles and backupApps,
 * so the reader is not merely checked against its own idea of the format. Both tests build their
 * input through the same helper and are skipped without python3. The first covers names, contents,
 * the size cap and damaged input; the second covers which sidecars become apps.
 */
#include "agent/guestagent/backup/backup_tar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/guestagent/backup/backup_list.h"
#include "base/process.h"
#include "base/read_file.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::guestagent::internal {
namespace {

// An archive written by Python's tarfile in `format` ("PAX", "GNU" or "USTAR"), holding each
// (name, content) pair as a regular file after a folder entry.
std::string archive(const testing::TempDir& dir, std::string format,
                    std::vector<std::pair<std::string, std::string>> files) {
  std::string script =
      "import io, sys, tarfile\n"
      "out = tarfile.open(sys.argv[1], 'w', format=getattr(tarfile, sys.argv[2] + '_FORMAT'))\n"
      "d = tarfile.TarInfo('members'); d.type = tarfile.DIRTYPE; out.addfile(d)\n"
      "for i in range(3, len(sys.argv), 2):\n"
      "    data = sys.argv[i + 1].encode()\n"
      "    info = tarfile.TarInfo(sys.argv[i]); info.size = len(data)\n"
      "    out.addfile(info, io.BytesIO(data))\n"
      "out.close()\n";
  // With -c, Python's sys.argv[0] is "-c" itself, so the path is argument 1, the format 2, and the
  // name and content pairs start at 3, as the script's loop expects.
  std::vector<std::string> argv = {"python3", "-c", script, dir.Path("a.tar"), format};
  for (auto& [name, content] : files) {
    argv.push_back(name);
    argv.push_back(content);
  }
  base::Result<std::string> made = base::RunChecked(base::Context::Background(), argv);
  EXPECT_TRUE(made) << made.error().message();
  return base::ReadFile(dir.Path("a.tar")).value_or("");
}

TEST(TarFilesTest, ReadsWhatAWriterOfEachFormatWrites) {
  if (!base::LookPath("python3")) PELMOR_SKIP_WITHOUT_PEER("python3 is not installed");
  testing::TempDir dir;
  // The last component alone is 125 characters, more than the 100 bytes of a tar header's name
  // field, so PAX and GNU each need their own long-name extension. USTAR cannot store it and is
  // tested below with a short name.
  const std::string deep = "run/pelmor/backup/pelmor/members/" + std::string(120, 'x') + ".json";
  for (std::string format : {"PAX", "GNU"}) {
    SCOPED_TRACE(format);
    std::string tar = archive(dir, format, {{"members/a.json", "{}"}, {deep, "long"}});
    std::vector<TarFile> files = TarFiles(tar, 1 << 20);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "members/a.json");
    EXPECT_EQ(files[0].content, "{}");
    EXPECT_EQ(files[1].name, deep);
    EXPECT_EQ(files[1].content, "long");
    // Cut at the cap; a torn archive keeps what came before the tear.
    EXPECT_EQ(TarFiles(tar, 1)[1].content, "l");
    // Keeps "lo" of the four content bytes. Unlike a file cut at the cap, a file whose data ends
    // early is dropped whole.
    std::vector<TarFile> torn = TarFiles(tar.substr(0, tar.rfind("long") + 2), 1 << 20);
    ASSERT_EQ(torn.size(), 1u);
    EXPECT_EQ(torn[0].name, "members/a.json");
  }
  std::string ustar = archive(dir, "USTAR", {{"a/b/c.json", "x"}});
  ASSERT_EQ(TarFiles(ustar, 10).size(), 1u);
  EXPECT_EQ(TarFiles(ustar, 10)[0].name, "a/b/c.json");
  EXPECT_TRUE(TarFiles("", 10).empty());
  EXPECT_TRUE(TarFiles(std::string(512, 'z'), 10).empty());
}

TEST(BackupAppsTest, OnlySidecarsThatDescribeTheirOwnAppCount) {
  if (!base::LookPath("python3")) PELMOR_SKIP_WITHOUT_PEER("python3 is not installed");
  testing::TempDir dir;
  const std::string good =
      R"({"app":"notes","trigger":"start","taken_at":"2026-12-27T01:00:00Z","manifest":"{\"name\":\"notes\"}"})";
  std::string tar = archive(
      dir, "PAX",
      {{"members/zed.json",
        R"({"app":"zed","trigger":"start","taken_at":"2026-12-26T01:00:00Z","manifest":"not a manifest"})"},
       {"members/notes.json", good},
       {"members/other.json", good},  // named after another app
       {"members/empty.json", R"({"app":"empty","trigger":"start","manifest":""})"},
       {"members/notes.txt", good},
       {"members/bad.json", "{"}});
  // other.json names a different app than its file, empty.json has an empty manifest, notes.txt
  // lacks the suffix and bad.json does not parse, leaving two. notes has both the earlier name and
  // the later taken_at, so its first place fits either order.
  std::vector<dashboard::BackupApp> apps = backupApps(tar);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].name, "notes");
  EXPECT_EQ(apps[0].version, "");  // the manifest does not validate
  EXPECT_EQ(apps[1].name, "zed");
  EXPECT_EQ(apps[1].version, "");
}

}  // namespace
}  // namespace pelmor::guestagent::internal
