/*
 * Runs WriteManifest on real temporary folders holding files, subfolders and symbolic links, then
 * looks at the manifest or the error that results. One test compares the exact JSON text, so key
 * order and omitted empty fields count. Another reads the result back through ReadManifest.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/install/manifest.h"
#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"
#include "testing/temp_dir.h"

namespace pelmor::install {
namespace {

std::string digestOf(std::string_view data) { return crypto::HexEncode(crypto::Sha256(data)); }

TEST(WriteManifestTest, DescribesRegularFilesSortedWithModes) {
  testing::TempDir dir;
  // A manifest and a signature are already present. Neither may be listed as an artifact, and the
  // old manifest text must be replaced.
  dir.WriteFile("manifest.json", "old");
  dir.WriteFile("manifest.json.sig", "sig");
  dir.WriteFile("sub/inner", "x");
  dir.WriteFile("zeta", "zz");
  dir.WriteFile("alpha", "a");
  ::chmod(dir.Path("alpha").c_str(), 0755);
  ::chmod(dir.Path("zeta").c_str(), 0644);
  // The link leads to a regular file and is still not listed: the entry's own type counts, not its
  // target's.
  std::filesystem::create_symlink("alpha", dir.Path("link"));
  ASSERT_TRUE(WriteManifest(dir.path(), {.chain = "pelmor",
                                         .platform = "windows-amd64",
                                         .version = "v3.20260905.abc1234",
                                         .vm = "v3.20260905.def5678"}));
  // The 0755 of alpha appears as decimal 493 (7*64 + 5*8 + 5). The 0644 of zeta is the default, so
  // its mode is 0 and the key is left out.
  EXPECT_EQ(dir.ReadFile("manifest.json"),
            "{\"chain\":\"pelmor\",\"platform\":\"windows-amd64\",\"version\":\"v3.20260905."
            "abc1234\",\"artifacts\":[{\"name\":\"alpha\",\"sha256\":\"" +
                digestOf("a") + "\",\"size\":1,\"mode\":493},{\"name\":\"zeta\",\"sha256\":\"" +
                digestOf("zz") +
                "\",\"size\":2}],\"vm\":\"v3.20260905.def5678\",\"min_upgrade_from\":\"" +
                std::string(kMinUpgradeFrom) + "\"}");
}

TEST(WriteManifestTest, VmChainCarriesNoUpgradeFloor) {
  testing::TempDir dir;
  dir.WriteFile("disk.raw.zst", "d");
  ASSERT_TRUE(WriteManifest(dir.path(), {.chain = "vm",
                                         .platform = "amd64",
                                         .version = "v3.20260905.abc1234",
                                         .system = "/nix/store/",
                                         .min_pelmor = "v3.20260101.aaaaaaa",
                                         .inputs = std::string(64, 'a')}));
  base::Result<Manifest> m = ReadManifest(dir.Path("manifest.json"));
  ASSERT_TRUE(m);
  // The upgrade floor belongs to pelmor manifests; here the key is absent and the field keeps its
  // empty default.
  EXPECT_EQ(m->min_upgrade_from, "");
  EXPECT_EQ(m->system, "/nix/store/");
  ASSERT_EQ(m->artifacts.size(), 1u);
  EXPECT_EQ(m->artifacts[0].mode, 0u);
}

TEST(WriteManifestTest, NoRegularFileIsRefused) {
  testing::TempDir dir;
  // A folder, a link to it and a signature file yield no artifact, so the call is refused although
  // the folder is not empty.
  std::filesystem::create_directory(dir.Path("sub"));
  std::filesystem::create_symlink("sub", dir.Path("link"));
  dir.WriteFile("manifest.json.sig", "s");
  base::Status s = WriteManifest(dir.path(), {.chain = "vm", .platform = "amd64", .version = "v1"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "install: " + dir.path() + " holds no artifacts to describe");
}

}  // namespace
}  // namespace pelmor::install
