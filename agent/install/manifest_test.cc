#include "agent/install/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"
#include "testing/temp_dir.h"

namespace pelmor::install {
namespace {

std::string digestOf(std::string_view data) { return crypto::HexEncode(crypto::Sha256(data)); }

TEST(WriteManifestTest, DescribesRegularFilesSortedWithModes) {
  testing::TempDir dir;
  dir.WriteFile("manifest.json", "old");
  dir.WriteFile("manifest.json.sig", "sig");
  dir.WriteFile("sub/inner", "x");
  dir.WriteFile("zeta", "zz");
  dir.WriteFile("alpha", "a");
  ::chmod(dir.Path("alpha").c_str(), 0755);
  ::chmod(dir.Path("zeta").c_str(), 0644);
  std::filesystem::create_symlink("alpha", dir.Path("link"));
  ASSERT_TRUE(WriteManifest(dir.path(), {.chain = "pelmor",
                                         .platform = "windows-amd64",
                                         .version = "v3.20260905.abc1234",
                                         .vm = "v3.20260905.def5678"}));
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
  EXPECT_EQ(m->min_upgrade_from, "");
  EXPECT_EQ(m->system, "/nix/store/");
  ASSERT_EQ(m->artifacts.size(), 1u);
  EXPECT_EQ(m->artifacts[0].mode, 0u);
}

TEST(WriteManifestTest, RefusalsLeaveTheFolderAlone) {
  const std::string hex64(64, 'a');
  struct Case {
    ManifestFacts facts;
    std::string error;
  };
  std::vector<Case> cases = {
      {{.chain = ".x", .platform = "p", .version = "v"}, "install: bad chain name \".x\""},
      {{.chain = "pelmor", .platform = "a/b", .version = "v"},
       "install: bad platform name \"a/b\""},
      {{.chain = "pelmor", .platform = "p", .version = "stable"},
       "install: bad release version \"stable\""},
      {{.chain = "pelmor", .platform = "p", .version = "dev"},
       "install: bad release version \"dev\""},
      {{.chain = "pelmor", .platform = "p", .version = "v", .system = "/nix/store/abc"},
       "install: system/min_pelmor are vm-chain facts, not pelmor's"},
      {{.chain = "vm", .platform = "p", .version = "v", .system = "/nix/stor"},
       "install: system \"/nix/stor\" is not a /nix/store path"},
      {{.chain = "vm", .platform = "p", .version = "v", .vm = "v2"},
       "install: vm names the pelmor chain's pair, not vm's"},
      {{.chain = "pelmor", .platform = "p", .version = "v", .vm = "latest"},
       "install: bad vm release \"latest\""},
      {{.chain = "pelmor", .platform = "p", .version = "v", .inputs = hex64},
       "install: inputs is a vm-chain fact, not pelmor's"},
      {{.chain = "vm", .platform = "p", .version = "v", .inputs = std::string(64, 'A')},
       "install: inputs \"" + std::string(64, 'A') + "\" is not a sha256 hex"},
      {{.chain = "vm", .platform = "p", .version = "v", .min_pelmor = "a b"},
       "install: bad min_pelmor \"a b\""},
  };
  testing::TempDir dir;
  dir.WriteFile("f", "x");
  for (const Case& c : cases) {
    base::Status s = WriteManifest(dir.path(), c.facts);
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().message(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Path("manifest.json")));
}

TEST(WriteManifestTest, NoRegularFileIsRefused) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.Path("sub"));
  std::filesystem::create_symlink("sub", dir.Path("link"));
  dir.WriteFile("manifest.json.sig", "s");
  base::Status s = WriteManifest(dir.path(), {.chain = "vm", .platform = "amd64", .version = "v1"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "install: " + dir.path() + " holds no artifacts to describe");
}

TEST(ReadManifestTest, IgnoresUnknownKeysAndReportsParseErrors) {
  testing::TempDir dir;
  dir.WriteFile("m.json", R"({"chain":"vm","version":"v1","future":1,"artifacts":[]})");
  base::Result<Manifest> m = ReadManifest(dir.Path("m.json"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, "v1");
  dir.WriteFile("bad.json", "{");
  base::Result<Manifest> bad = ReadManifest(dir.Path("bad.json"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("install: parse manifest " + dir.Path("bad.json")))
      << bad.error().message();
  EXPECT_TRUE(ReadManifest(dir.Path("none")).error().IsNotExist());
}

}  // namespace
}  // namespace pelmor::install
