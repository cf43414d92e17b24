// The recorder check with its real script in a real container (podman 4.3 with Home Assistant's
// stand-in image), alone and as the nightly check and restore on a btrfs volume with simple
// quotas: a damaged newest member leads to an older clean one, which the restore puts live.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/guestagent/apps/hass_executor.h"
#include "agent/guestagent/ring/hass_db_restore.h"
#include "agent/hass/prepare.h"
#include "agent/hass/recorder_check.h"
#include "agent/quadlet/quadlet.h"
#include "testing/guestagent/told_units.h"
#include "testing/registry/hass_stand_in.h"
#include "testing/temp_dir.h"
#include "tests/ring_volume/ring_fixture.h"

namespace pelmor::guestagent::internal {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the recorder check in podman against SQLite files that the tests build, damage or leave
// out, and compares the verdict and schema version that come back. The helpers prepare the files,
// and the fixture's Check points the real script at the folder holding one. The nightly test goes
// further and hands the candidate found by hassDBCheck to hassDBRestore, so its ring members have
// to be taken in order, one before the damage and one after it. The last test needs its tmpfs
// mounted before the preparation folder is narrowed and written.
constexpr char kApp[] = "home-assistant";
// The highest version is neither the first nor the last row. The 43 expected below comes out only
// if the check takes the maximum: the row with the latest change_id would give 42.
constexpr char kSchema[] =
    "CREATE TABLE schema_changes (change_id INTEGER PRIMARY KEY, schema_version INTEGER);"
    "INSERT INTO schema_changes (schema_version) VALUES (41), (43), (42);";
// 3000 rows of 200 digits make 600,000 bytes in the table and as many again in the index, so the
// middle of the file lies far from its first page, where the schema table starts.
constexpr char kStates[] =
    "CREATE TABLE states (v TEXT); CREATE INDEX i ON states(v);"
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<3000)"
    " INSERT INTO states SELECT printf('%0200d', x) FROM n;";

// A failed ASSERT returns from this helper only; the calling test goes on with whatever file there
// is.
void sqlite(const std::string& db, const std::string& sql) {
  fs::create_directories(fs::path(db).parent_path());
  base::RunResult ran = base::Run(base::Context::Background(), {"sqlite3", db, sql});
  ASSERT_TRUE(ran.ok()) << ran.output;
}

// Garbage over the middle of the file: table and index pages go bad, the schema table stays.
void damage(const std::string& db) {
  // Opening with both in and out keeps the existing bytes, where out alone would truncate the
  // file. The stream's destructor writes the garbage out before the caller checks or snapshots the
  // file.
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(fs::file_size(db) / 2));
  // Three pages' worth at SQLite's default page size of 4096 bytes, written in place so that the
  // file keeps its length.
  f << std::string(12288, '\xa5');
}

std::string dbIn(const std::string& dir) { return dir + "/" + ::pelmor::hass::kRecorderDB; }

class HassPodmanTest : public RingVolume {
 public:
  // The image is made before the volume, so that without it no volume is set up. The value of
  // stand_in may be read only once the error branch has left the function.
  void SetUp() override {
    auto stand_in = testing::HassStandIn::Make(ctx_);
    if (!stand_in) PELMOR_SKIP_WITHOUT_PEER(stand_in.error().message());
    stand_in_ = std::move(*stand_in);
    RingVolume::SetUp();
  }

  base::Result<::pelmor::hass::Checked> Check(const std::string& dir, const char* image) {
    return ::pelmor::hass::Check(ctx_, hass_, log_, image, dir, true);
  }

  std::unique_ptr<testing::HassStandIn> stand_in_;
  testing::ToldUnits units_;
  // Members are initialised in declaration order, so units_ has to stay above the executor built
  // from it.
  HassExecutor hass_{units_};
  std::vector<std::string> lines_;
  // The lambda holds this and fills lines_, so no copy of the log may be called after the fixture
  // is gone.
  base::Logf log_{[this](std::string_view line) { lines_.emplace_back(line); }};
  testing::TempDir dir_;
  testing::TempDir run_dir_;
  RingEnv env_;
};

// The clean and damaged folders start from the same SQL, so only the overwritten bytes can explain
// their different verdicts.
TEST_F(HassPodmanTest, VerdictsInsideTheImage) {
  sqlite(dbIn(dir_.Path("clean")), std::string(kSchema) + kStates);
  sqlite(dbIn(dir_.Path("damaged")), std::string(kSchema) + kStates);
  damage(dbIn(dir_.Path("damaged")));
  sqlite(dbIn(dir_.Path("noschema")), "CREATE TABLE states (v TEXT);");
  fs::create_directories(dir_.Path("notadb"));
  // A SQLite file starts with a fixed header string, which this one lacks, so it cannot be opened
  // as a database at all.
  std::ofstream(dbIn(dir_.Path("notadb"))) << std::string(8192, 'n');
  // The folder exists but holds no database: that has to come back as an error, not as a verdict
  // of corrupt.
  fs::create_directories(dir_.Path("missing"));

  struct Case {
    std::string dir;
    std::string verdict;  // empty: the check fails with `error`
    int64_t schema = -1;
    std::string error;
  };
  // A schema of -1 means that no version was reported. A corrupt database gives none, while
  // noschema has no schema_changes table and still counts as clean.
  for (const Case& c : std::vector<Case>{{"clean", "clean", 43, ""},
                                         {"damaged", "corrupt", -1, ""},
                                         {"notadb", "corrupt", -1, ""},
                                         {"noschema", "clean", -1, ""},
                                         {"missing", "", -1, "unable to open database file"}}) {
    auto got = Check(dir_.Path(c.dir), testing::HassStandIn::kImage);
    if (c.verdict.empty()) {
      ASSERT_FALSE(got) << c.dir;
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.dir << ": " << got.error().message();
    EXPECT_EQ(got->verdict, c.verdict) << c.dir;
    EXPECT_EQ(got->schema, c.schema) << c.dir;
  }
  // The result is compared by verdict and schema alone; SQLite's reason for the verdict is looked
  // up in the log.
  EXPECT_THAT(lines_, ::testing::Contains("hass-db: " + dir_.Path("notadb") +
                                          " is damaged: file is not a database"));
}

TEST_F(HassPodmanTest, NightlyCheckFindsTheCleanCopyAndTheRestorePutsItLive) {
  env_.run_dir = run_dir_.path();
  env_.log = log_;
  fs::create_directories(std::string(kDataVolume) + "/.apps");
  // hassDBCheck is given no image by its caller; the manifest is where this test names the one to
  // use, by its pinned reference.
  std::ofstream(ManifestPath(kApp))
      << R"({"name":"home-assistant","version":"1","containers":[{"name":"core","image":")"
      << stand_in_->pinned()
      << R"(","primary":true,"port":8123,"healthPath":"/",)"
         R"("mounts":[{"tier":"data","dir":"config","path":"/config"}]}]})";
  MakeArea("data", kApp, "settings");
  const std::string live_dir = std::string(kHassDataArea) + "/config";
  sqlite(dbIn(live_dir), std::string(kSchema) + kStates);
  const base::Time now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Taken while the live database is still whole. The damage below reaches the live file only,
  // since a snapshot keeps its own view of the blocks.
  const std::string older = TakeMember(kApp, "clock", now - 10h, "quiesced");
  damage(dbIn(live_dir));
  const std::string newest = TakeMember(kApp, "clock", now - 1h, "quiesced");

  const ::pelmor::hass::DBReport report = hassDBCheck(ctx_, units_, log_);
  EXPECT_EQ(report.checked, newest);
  EXPECT_EQ(report.verdict, "corrupt");
  EXPECT_EQ(report.candidate, older) << report.why;

  // Marks the app as running, so that the restore has a service to stop and the last expectation
  // can show that it was started again.
  units_.active = {quadlet::ContainerService(kApp, "core")};
  base::Status restored =
      hassDBRestore(ctx_, units_, env_, MakeRunChecked(ctx_, units_), report.candidate);
  ASSERT_TRUE(restored) << restored.error().message();
  auto live = Check(live_dir, testing::HassStandIn::kImage);
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(live->verdict, "clean");
  EXPECT_EQ(live->schema, 43);
  EXPECT_EQ(Content(kHassDataArea), "settings");
  EXPECT_THAT(units_.active, ::testing::ElementsAre(quadlet::ContainerService(kApp, "core")));
}

// The image's own run script copied out of the image, and the service layout named when the image
// has none. The preparation folder is a tmpfs of this test's mount namespace.
TEST_F(HassPodmanTest, TheImagesRunScriptComesOutOfTheImage) {
  // Mounted over /run/pelmor before anything is written there, so the extracted script lands in
  // the tmpfs and goes away with the umount at the end.
  ASSERT_TRUE(run_("mount", {"-t", "tmpfs", "tmpfs", "/run/pelmor"}));
  ASSERT_TRUE(::pelmor::hass::NarrowPrepDir(ctx_, hass_));
  base::Status extracted =
      ::pelmor::hass::internal::extractOriginal(ctx_, hass_, stand_in_->pinned());
  EXPECT_TRUE(extracted) << extracted.error().message();
  EXPECT_EQ(Read(std::string(::pelmor::hass::kPrepDir) + "/run.original"),
            testing::HassStandIn::kRunScript);
  EXPECT_EQ(fs::status(std::string(::pelmor::hass::kPrepDir) + "/run.original").permissions(),
            fs::perms(0755));

  // An image without the script has to fail without touching the script extracted before. The
  // error is matched at its beginning and end, which leaves the tool's own words in between open.
  base::Status missing = ::pelmor::hass::internal::extractOriginal(
      ctx_, hass_, testing::HassStandIn::kImageWithoutRun);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              ::testing::StartsWith("hass: extract /etc/services.d/home-assistant/run: "));
  EXPECT_THAT(
      missing.error().message(),
      ::testing::EndsWith(" (the image's service layout is /etc/services.d: home-assistant)"));
  // The run script of the first image stays; no container is left behind.
  EXPECT_EQ(Read(std::string(::pelmor::hass::kPrepDir) + "/run.original"),
            testing::HassStandIn::kRunScript);
  // With -a podman lists stopped containers too, so one that was created for the copy and never
  // removed would show up here.
  base::RunResult left = base::Run(ctx_, {"podman", "ps", "-a", "--format", "{{.Names}}"});
  EXPECT_EQ(base::TrimSpace(left.output), "");
  EXPECT_TRUE(run_("umount", {"/run/pelmor"}));
}

}  // namespace
}  // namespace pelmor::guestagent::internal
