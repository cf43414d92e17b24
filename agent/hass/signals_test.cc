/*
 * Runs Signals and Corrupt over an in-memory executor. The first test sets up one folder with
 * files that must be kept beside ones that must be left out, each for a different reason, and
 * compares the whole snapshot, so an entry too many fails as surely as a missing one. The second
 * has nothing to find.
 */
#include "agent/hass/signals.h"

#include "agent/hass/test_support.h"
#include "gtest/gtest.h"

namespace pelmor::hass {
namespace {

using testing::FakeExecutor;

const std::string kRoot = "/ring/m1";
const std::string kConfig = "/ring/m1/ha";

TEST(SignalsTest, ReadsTheWatchedFilesConfinedToTheMember) {
  FakeExecutor ex;
  auto put = [&ex](const std::string& relative, std::string data) {
    ex.files[kConfig + "/" + relative] = {std::move(data), 0644};
  };
  put("configuration.yaml", "homeassistant:\n");
  put("scripts.yaml", "");
  put(".storage/core.config_entries", "{}");
  put(".storage/core.restore_state", "not watched");
  put("custom_components/hacs/manifest.json", R"({"name":"HACS"})");
  put("custom_components/linked/manifest.json", "via a link");
  put("packages/a b.yaml", "blank");
  put("packages/new\nline.yaml", "newline");
  // One byte over the limit, so the read fails with EFBIG and the file is absent from the wanted
  // snapshot.
  put("packages/big.yaml", std::string(kMaxSignalBytes + 1, 'x'));
  ex.links.insert(kConfig + "/automations.yaml");
  // Here the link is the folder and not the manifest in it, so the read is refused on the way to
  // the file.
  ex.links.insert(kConfig + "/custom_components/linked");
  ex.files[kConfig + "/automations.yaml"] = {"outside the member", 0644};
  // No file stands behind nomanifest: a component without a manifest is passed over and the others
  // are still read.
  ex.dirs[kConfig + "/custom_components"] = {"hacs", "linked", "nomanifest"};
  ex.dirs[kConfig] = {"configuration.yaml", "home-assistant_v2.db.corrupt.2026"};
  ex.dirs[kConfig + "/.storage"] = {"auth.corrupt.1", "core.config_entries"};
  ex.on_run = [](const std::vector<std::string>& argv) {
    EXPECT_EQ(argv, (std::vector<std::string>{"find", kConfig + "/packages", "-type", "f", "-name",
                                              "*.yaml", "-print0"}));
    using namespace std::string_literals;
    // The s suffix keeps the NULs inside the literals. The last path lies outside the
    // configuration folder, so the prefix check has to drop it.
    return FakeExecutor::Ok(kConfig + "/packages/a b.yaml\0"s + kConfig +
                            "/packages/new\nline.yaml\0"s + kConfig + "/packages/big.yaml\0"s +
                            "/elsewhere/x.yaml\0"s);
  };

  const Snapshot got = Signals(base::Context::Background(), ex, kRoot, "ha");
  const Snapshot want = {
      {"configuration.yaml", "homeassistant:\n"},
      {"scripts.yaml", ""},
      {".storage/core.config_entries", "{}"},
      {"custom_components/hacs/manifest.json", R"({"name":"HACS"})"},
      {"packages/a b.yaml", "blank"},
      {"packages/new\nline.yaml", "newline"},
      {"home-assistant_v2.db.corrupt.2026", ""},
      {".storage/auth.corrupt.1", ""},
  };
  EXPECT_EQ(got, want);
}

TEST(SignalsTest, AnEmptyMemberGivesAnEmptySnapshot) {
  FakeExecutor ex;
  // With no files or folders in the fake, each listing and read fails as well as find.
  ex.on_run = [](const std::vector<std::string>&) {
    return FakeExecutor::Failed("find: '/ring/m1/ha/packages': No such file or directory");
  };
  EXPECT_TRUE(Signals(base::Context::Background(), ex, kRoot, "ha").empty());
  EXPECT_TRUE(Corrupt(base::Context::Background(), ex, kRoot, "ha").empty());
}

}  // namespace
}  // namespace pelmor::hass
