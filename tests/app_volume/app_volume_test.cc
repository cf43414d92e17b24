// Quota groups, areas, provisioning, the cache's emptying and the clean-stop marker on a real
// btrfs volume with simple quotas.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "agent/guestagent/apps/app_areas.h"
#include "agent/guestagent/apps/app_provision.h"
#include "agent/guestagent/apps/clean_stop.h"
#include "base/log.h"
#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/crashing_executor.h"
#include "tests/app_volume/on_volume.h"

namespace pelmor::guestagent::internal {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

// The single command that a group already in place may cost. -p adds the parents, -r the limit on
// referenced bytes, and --raw prints plain byte counts. Tests compare the whole argument list, so
// a change of flags in the agent has to be made here too.
const std::vector<std::string> kShow = {"btrfs", "qgroup", "show",
                                        "-pr",   "--raw",  "/var/lib/pelmor"};

class AreasTest : public OnVolume {};

TEST_F(AreasTest, GroupsAreMadeOnceThenCostOneShow) {
  // With kNever the executor kills nothing and serves only to record the commands.
  testing::CrashingExecutor first(os_, testing::CrashingExecutor::kNever);
  auto group = areaGroup(ctx_, first, "/var/lib/pelmor/data/abc");
  ASSERT_TRUE(group) << group.error().message();
  // The id is the tier's number times 2^40 plus a part that depends on the app. For abc that part
  // is 800878673807: 1099511627776 + 800878673807 = 1900390301583 in tier 1, and 2199023255552 +
  // 800878673807 = 2999901929359 in tier 2, the files group used below.
  EXPECT_EQ(*group, "1/1900390301583");
  EXPECT_EQ(first.Commands().size(), 5u);  // show, two creates, assign, show
  EXPECT_TRUE(Tree().holds("2/1099511627776", "1/1900390301583"));

  // The warm path, for the cache tier that shares the data group.
  testing::CrashingExecutor warm(os_, testing::CrashingExecutor::kNever);
  // value_or turns an error into a plain mismatch instead of a read of a missing value.
  ASSERT_EQ(areaGroup(ctx_, warm, "/var/lib/pelmor/cache/abc").value_or(""), "1/1900390301583");
  EXPECT_THAT(warm.Commands(), ElementsAre(kShow));

  // A files group made by hand, under no parent: the missing parent is made, the group assigned.
  ASSERT_TRUE(run_("btrfs", {"qgroup", "create", "1/2999901929359", "/var/lib/pelmor"}));
  testing::CrashingExecutor orphan(os_, testing::CrashingExecutor::kNever);
  ASSERT_EQ(areaGroup(ctx_, orphan, "/var/lib/pelmor/files/abc").value_or(""), "1/2999901929359");
  const std::vector<std::string> kCreateParent = {"btrfs", "qgroup", "create", "2/2199023255552",
                                                  "/var/lib/pelmor"};
  const std::vector<std::string> kAssign = {
      "btrfs", "qgroup", "assign", "1/2999901929359", "2/2199023255552", "/var/lib/pelmor"};
  // There is no create for the app's own group, because the first show already lists it. The
  // closing show reads the tree again after the changes.
  EXPECT_THAT(orphan.Commands(), ElementsAre(kShow, kCreateParent, kAssign, kShow));

  // A group already under an existing parent but not ours: only the assign runs.
  ASSERT_TRUE(run_("btrfs", {"qgroup", "create", appQgroup(1, "solo"), "/var/lib/pelmor"}));
  testing::CrashingExecutor assign_only(os_, testing::CrashingExecutor::kNever);
  // The unversioned tier is charged to the same tier 1 group as data and cache. If it mapped to
  // another tier, the group made by hand would not match and a create would be needed as well.
  ASSERT_TRUE(areaGroup(ctx_, assign_only, "/var/lib/pelmor/unversioned/solo"));
  ASSERT_EQ(assign_only.Commands().size(), 3u);
  // Index 1 is the command after the first show, and its word at index 2 is the qgroup action.
  EXPECT_EQ(assign_only.Commands()[1][2], "assign");
}

TEST_F(AreasTest, TwoCallersMakingOneGroupAtOnceBothGetIt) {
  // A name gives only one chance to collide, since its group exists afterwards and later calls
  // take the warm path. Hence several names, each new to the volume.
  for (const std::string app : {"race1", "race2", "race3", "race4", "race5"}) {
    SCOPED_TRACE(app);
    // Each thread writes its own slot, so the results need no lock.
    base::Result<std::string> got[2];
    {
      // Data and cache share one group, so both calls try to make the same id. The jthreads join
      // at the end of the inner block, which is what makes reading the results after it sound.
      std::jthread a([&] { got[0] = areaGroup(ctx_, os_, "/var/lib/pelmor/data/" + app); });
      std::jthread b([&] { got[1] = areaGroup(ctx_, os_, "/var/lib/pelmor/cache/" + app); });
    }
    for (const auto& one : got) {
      // The caller that loses the race must also get the group, not the error of a create that
      // found it there already.
      ASSERT_TRUE(one) << one.error().message();
      EXPECT_EQ(*one, appQgroup(1, app));
    }
    EXPECT_TRUE(Tree().holds("2/1099511627776", appQgroup(1, app)));
  }
}

TEST_F(AreasTest, TheRealToolsOutputParses) {
  ASSERT_TRUE(makeArea(ctx_, os_, run_, "/var/lib/pelmor/data/abc"));
  ASSERT_TRUE(run_("btrfs", {"qgroup", "limit", "1000000", "1/1900390301583", "/var/lib/pelmor"}));
  // Writes 4 blocks of 4096 bytes, 16384 in all, as a known amount to look for in the counters.
  ASSERT_TRUE(run_(
      "dd", {"if=/dev/zero", "of=/var/lib/pelmor/data/abc/f", "bs=4096", "count=4", "conv=fsync"}));
  // Commits the filesystem, so that the quota counters include the write before they are read.
  ASSERT_TRUE(run_("sync", {"-f", "/var/lib/pelmor/data/abc"}));
  QgroupTree tree = Tree();
  const Qgroup& group = tree.groups["1/1900390301583"];
  EXPECT_EQ(group.limit, 1000000);
  // A lower bound only, since the group is charged for the area's metadata as well as the 16384
  // bytes of the file.
  EXPECT_GE(group.referenced, 16384);
  EXPECT_THAT(group.parents, ElementsAre("2/1099511627776"));
  // The row keeps the tool's text. The id has 15 characters, so the 16th is the space that ends
  // the column.
  EXPECT_EQ(group.row.substr(0, 16), "1/1900390301583 ");
  // -1 stands for no limit, which keeps it apart from a limit of zero.
  EXPECT_EQ(tree.groups["2/1099511627776"].limit, -1);
  EXPECT_TRUE(tree.groups["2/1099511627776"].parents.empty());
  // Uses count() because [] on a map would add the missing key and hide its absence.
  EXPECT_EQ(tree.groups.count("0/5"), 1u);
  // The top-level subvolume and the tier parent carry every charged byte once.
  EXPECT_EQ(tree.charged(),
            tree.groups["0/5"].referenced + tree.groups["2/1099511627776"].referenced);
}

TEST_F(AreasTest, ProvisionMakesEveryAreaInItsGroup) {
  // The first part of a subdir picks the tier and the rest names a folder in that tier's area, so
  // data/config becomes /var/lib/pelmor/data/photos/config.
  const AppProvisionRequest request{"photos",
                                    "/var/lib/pelmor/data/photos",
                                    {"data/config", "cache/thumbs", "files/albums"},
                                    "{\"v\":1}"};
  ASSERT_EQ(testing::CallVerb(os_, "app.provision", *base::EncodeJson(request)),
            (testing::VerbAnswer{}));
  // Three areas but two groups: cache is charged together with data, while files has a group of
  // its own.
  const std::string data_group = appQgroup(kDataTierGroup, "photos");
  const std::string files_group = appQgroup(kFilesTierGroup, "photos");
  for (const auto& [area, group] : {std::pair{"/var/lib/pelmor/data/photos", data_group},
                                    {"/var/lib/pelmor/cache/photos", data_group},
                                    {"/var/lib/pelmor/files/photos", files_group}}) {
    SCOPED_TRACE(area);
    EXPECT_TRUE(IsSubvolume(area));
    // Contains rather than an exact list, because a subvolume also belongs to its own level 0
    // group.
    EXPECT_THAT(GroupsOf(area), Contains(group));
  }
  QgroupTree tree = Tree();
  EXPECT_TRUE(tree.holds("2/1099511627776", data_group));
  EXPECT_TRUE(tree.holds("2/2199023255552", files_group));
  EXPECT_TRUE(fs::is_directory("/var/lib/pelmor/data/photos/config"));
  EXPECT_TRUE(fs::is_directory("/var/lib/pelmor/cache/photos/thumbs"));
  EXPECT_TRUE(fs::is_directory("/var/lib/pelmor/files/photos/albums"));
  // The manifest is stored byte for byte, with no newline added.
  EXPECT_EQ(Read("/var/lib/pelmor/.apps/photos.json"), "{\"v\":1}");
  EXPECT_EQ(Read("/var/lib/pelmor/.apps/photos.clean"), "success\n");

  // A second provision keeps what the areas hold and rewrites the manifest.
  std::ofstream("/var/lib/pelmor/data/photos/config/settings") << "kept";
  AppProvisionRequest again = request;
  again.manifest = "{\"v\":2}";
  ASSERT_EQ(testing::CallVerb(os_, "app.provision", *base::EncodeJson(again)),
            (testing::VerbAnswer{}));
  // The file survives only if provisioning leaves an existing area as it is instead of making it
  // anew.
  EXPECT_EQ(Read("/var/lib/pelmor/data/photos/config/settings"), "kept");
  EXPECT_EQ(Read("/var/lib/pelmor/.apps/photos.json"), "{\"v\":2}");
  // Hidden temporaries are the only other thing a durable write could leave.
  EXPECT_THAT(*os_.ListDir("/var/lib/pelmor/.apps"),
              UnorderedElementsAre("photos.clean", "photos.json"));
}

TEST_F(AreasTest, ProvisionRefusesSubdirsThatNameNoTier) {
  // Each subdir is split at its first slash. "data" names a tier but leaves an empty folder name,
  // and "data/a/b" leaves "a/b", which is refused because it holds a slash. "media" and "logs/x"
  // already fail at the tier.
  struct Case {
    std::string subdir;
    std::string error;
  } cases[] = {
      {"data", R"(app: unsafe unit filename "")"},
      {"media", R"(subdir "media" names no storage tier)"},
      {"logs/x", R"(subdir "logs/x" names no storage tier)"},
      {"data/a/b", R"(app: unsafe unit filename "a/b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subdir);
    const AppProvisionRequest request{"photos", "/var/lib/pelmor/data/photos", {c.subdir}, "{}"};
    EXPECT_EQ(testing::CallVerb(os_, "app.provision", *base::EncodeJson(request)).error, c.error);
    // Read gives "(none)" for a missing file: a refused request must not leave a manifest behind.
    EXPECT_EQ(Read("/var/lib/pelmor/.apps/photos.json"), "(none)");
  }
  // A data dir that is no area, and a plain folder where an area belongs.
  const AppProvisionRequest elsewhere{"photos", "/var/lib/pelmor/backup/photos", {}, "{}"};
  // The path has the shape of an area, but backup is not one of the tiers.
  EXPECT_EQ(testing::CallVerb(os_, "app.provision", *base::EncodeJson(elsewhere)).error,
            "/var/lib/pelmor/backup/photos is not an app's area on the volume");
  // The folder exists without being a subvolume, so it must not pass for an area. Provisioning
  // tries to create the subvolume and the btrfs tool refuses, as the path is taken. The -i option
  // puts a new subvolume into its group from the start.
  fs::create_directories("/var/lib/pelmor/data/plain");
  const AppProvisionRequest plain{"plain", "/var/lib/pelmor/data/plain", {}, "{}"};
  EXPECT_THAT(testing::CallVerb(os_, "app.provision", *base::EncodeJson(plain)).error,
              ::testing::StartsWith("btrfs subvolume create -i " + appQgroup(1, "plain") +
                                    " /var/lib/pelmor/data/plain: exit status 1: "));
}

TEST_F(AreasTest, AProvisionKilledAnywhereLeavesAManifestThatParses) {
  const AppProvisionRequest first{"photos",
                                  "/var/lib/pelmor/data/photos",
                                  {"cache/thumbs"},
                                  R"({"name":"photos","version":"1"})"};
  // Makes the areas and the first manifest, so the killed rounds replay an update over areas that
  // exist.
  ASSERT_TRUE(provisionApp(ctx_, os_, run_, first, base::Logf()));
  AppProvisionRequest second = first;
  // Differs from the first manifest in length as well as version, so a partial overwrite would
  // equal neither text.
  second.manifest = R"({"name":"photos","version":"2","containers":[]})";
  for (int crash_at = 0;; ++crash_at) {
    SCOPED_TRACE(crash_at);
    testing::CrashingExecutor killed(os_, crash_at);
    RunCheckedFunc run = MakeRunChecked(ctx_, killed);
    const bool done = provisionApp(ctx_, killed, run, second, base::Logf()).has_value();
    const std::string manifest = Read("/var/lib/pelmor/.apps/photos.json");
    // A kill may fall before or after the new manifest takes its place, so either text is right,
    // but nothing in between.
    EXPECT_TRUE(manifest == first.manifest || manifest == second.manifest) << manifest;
    EXPECT_TRUE(base::DecodeJson<base::RawJson>(manifest)) << manifest;
    auto names = os_.ListDir("/var/lib/pelmor/.apps");
    ASSERT_TRUE(names);
    for (const std::string& name : *names) {
      // A temporary file left by a kill must not show up in the listing as if it were a record.
      EXPECT_TRUE(name == "photos.json" || name == "photos.clean") << name;
    }
    // Back to the first manifest for the next kill.
    ASSERT_TRUE(provisionApp(ctx_, os_, run_, first, base::Logf()));
    // Tested after the reset, so the last round restores the first manifest too before the loop
    // ends.
    if (!killed.Crashed()) {
      EXPECT_TRUE(done);
      break;
    }
  }
}

TEST_F(AreasTest, EmptyingTheCacheLeavesTheSkeleton) {
  // The app has no cache area yet, and emptying it still succeeds.
  EXPECT_EQ(testing::CallVerb(os_, "cache.empty", R"({"app":"photos"})"), (testing::VerbAnswer{}));
  ASSERT_TRUE(makeArea(ctx_, os_, run_, "/var/lib/pelmor/cache/photos"));
  const fs::path area = "/var/lib/pelmor/cache/photos";
  fs::create_directories(area / "thumbs" / "2026");
  std::ofstream(area / "thumbs" / "2026" / "a.jpg") << "jpeg";
  std::ofstream(area / "index.db") << "db";
  fs::create_directories(area / ".tmp");
  std::ofstream(area / ".tmp" / "partial") << "x";

  EXPECT_EQ(testing::CallVerb(os_, "cache.empty", R"({"app":"photos"})"), (testing::VerbAnswer{}));
  // The area must still be a subvolume in its group. If it came back as a plain folder, later
  // cache writes would no longer be charged to the app.
  EXPECT_TRUE(IsSubvolume(area));
  EXPECT_THAT(GroupsOf(area), Contains(appQgroup(1, "photos")));
  std::vector<std::string> names;
  // directory_iterator also returns names that start with a dot, so this listing would show .tmp
  // if it were still there.
  for (const auto& entry : fs::directory_iterator(area)) {
    names.push_back(entry.path().filename());
    EXPECT_TRUE(entry.is_directory()) << entry.path();
    EXPECT_TRUE(fs::is_empty(entry.path())) << entry.path();
  }
  // The skeleton is the visible top-level names, each as an empty folder. thumbs loses 2026 and
  // its picture, index.db was a file and is now a folder of that name, and .tmp is gone.
  EXPECT_THAT(names, UnorderedElementsAre("index.db", "thumbs"));
}

TEST_F(AreasTest, TheStopCommandLeavesOrRemovesTheMarkerAndAlwaysExitsZero) {
  const std::string marker = "/var/lib/pelmor/.apps/abc.clean";
  struct Case {
    // nullopt leaves SERVICE_RESULT unset, the variable in which systemd tells a stop command how
    // the service ended.
    std::optional<std::string> result;
    bool marked;
  } cases[] = {
      {"success", true}, {"exit-code", false}, {"success", true}, {"signal", false},
      {"success", true}, {"timeout", false},   {"success", true}, {std::nullopt, false},
  };
  // A success comes before each failing case, so there is a marker to remove each time and its
  // absence proves the removal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result.value_or("(unset)"));
    base::RunOptions options;
    options.env_mode = base::EnvMode::kInherit;
    if (c.result) options.env.emplace_back("SERVICE_RESULT", *c.result);
    // Runs the built agent as a separate process, so its argument parsing, environment and exit
    // status are tested as a unit would meet them.
    auto ran = base::Run(ctx_, {PELMOR_GUEST_AGENT_BINARY, "--app-stopped=abc"}, options);
    EXPECT_TRUE(ran.ok()) << ran.output;
    EXPECT_EQ(fs::exists(marker), c.marked);
  }
  // A refused name is logged, and the unit's stop still succeeds.
  base::RunOptions success;
  success.env.emplace_back("SERVICE_RESULT", "success");
  // Also covers the other spelling of the flag, with one dash and the name as a separate argument.
  auto refused = base::Run(ctx_, {PELMOR_GUEST_AGENT_BINARY, "-app-stopped", "a/b"}, success);
  EXPECT_TRUE(refused.ok());
  EXPECT_THAT(refused.output,
              ::testing::HasSubstr(R"(app-stopped a/b: app: unsafe unit filename "a/b" (the next )"
                                   R"(member will read as crash-consistent))"));
  // No command named: the usage line, status 2.
  auto none = base::Run(ctx_, {PELMOR_GUEST_AGENT_BINARY, "--app-stopped="});
  // A call without a name is a usage error and exits with 2, unlike the refused name above, which
  // is only logged.
  EXPECT_EQ(none.exit.code, 2);
  EXPECT_EQ(none.output, "pelmor-guest-agent: no internal helper named in \"--app-stopped=\"\n");

  // One clean stop, two starts: quiesced, then crash.
  ASSERT_TRUE(base::Run(ctx_, {PELMOR_GUEST_AGENT_BINARY, "--app-stopped=abc"}, success).ok());
  // Reading the marker uses it up. The second call therefore finds none and reports a crash, as it
  // should for a start that no clean stop came before.
  EXPECT_EQ(consumeCleanStop(ctx_, os_, "abc", base::Logf()), kQuiesced);
  EXPECT_EQ(consumeCleanStop(ctx_, os_, "abc", base::Logf()), kCrash);
}

}  // namespace
}  // namespace pelmor::guestagent::internal
