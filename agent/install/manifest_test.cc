/*
 * Checks what WriteManifest refuses and how ReadManifest treats odd input. The refusals run as a
 * table against one shared folder, which must still have no manifest after the last case. The
 * reader is given an unknown key, broken JSON and a missing path in turn.
 */
#include "agent/install/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace pelmor::install {
namespace {

TEST(WriteManifestTest, RefusalsLeaveTheFolderAlone) {
  const std::string hex64(64, 'a');
  struct Case {
    ManifestFacts facts;
    std::string error;
  };
  // Names are checked by form and then by meaning: "stable" and "dev" are well-formed segments,
  // but they are channel pointers and so cannot be versions. The 64 capital letters have the right
  // length and fail on case alone. Other cases give a chain a fact that belongs to the other one.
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
  // One regular file is present, so no case can be refused merely for lack of artifacts.
  dir.WriteFile("f", "x");
  for (const Case& c : cases) {
    base::Status s = WriteManifest(dir.path(), c.facts);
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().message(), c.error);
  }
  // Checked once after the loop: a manifest written by any of the calls would still be here.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("manifest.json")));
}

TEST(ReadManifestTest, IgnoresUnknownKeysAndReportsParseErrors) {
  testing::TempDir dir;
  // An unknown key must not fail the parse, so a manifest may gain fields and stay readable here.
  // An empty artifact list is accepted too.
  dir.WriteFile("m.json", R"({"chain":"vm","version":"v1","future":1,"artifacts":[]})");
  base::Result<Manifest> m = ReadManifest(dir.Path("m.json"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, "v1");
  dir.WriteFile("bad.json", "{");
  base::Result<Manifest> bad = ReadManifest(dir.Path("bad.json"));
  ASSERT_FALSE(bad);
  // Just the start is compared, because the JSON decoder's own wording follows the path.
  EXPECT_TRUE(bad.error().message().starts_with("install: parse manifest " + dir.Path("bad.json")))
      << bad.error().message();
  // The not-exist kind must survive whatever context the reader adds, so callers can tell a
  // missing manifest from a bad one.
  EXPECT_TRUE(ReadManifest(dir.Path("none")).error().IsNotExist());
}

}  // namespace
}  // namespace pelmor::install
