// The check script against real SQLite databases (Check reading its answers is
// recorder_check_test.cc). Home Assistant's image runs the script in a container; here the same
// script runs on Debian's python3, reading the fixture instead of /db.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/hass/recorder_check.h"
#include "agent/hass/test_support.h"
#include "agent/hass/texts.h"
#include "base/process.h"
#include "gtest/gtest.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::hass {
namespace {

using testing::FakeExecutor;

// A failed ASSERT in a void helper leaves the helper, not the calling test, so the test carries on
// with whatever fixture exists.
void sqlite(const std::string& db, const std::string& sql) {
  base::RunResult ran = base::Run(base::Context::Background(), {"sqlite3", db, sql});
  ASSERT_TRUE(ran.ok()) << ran.output;
}

// Answers `podman run ... -v <dir>:/db:ro <image> -c <script> <mode>` by running the script on
// this machine's python3 against <dir>.
void runsTheScriptHere(FakeExecutor& ex) {
  ex.on_run = [](const std::vector<std::string>& argv) {
    EXPECT_EQ(argv[0], "podman");
    // Counting "podman" as argument 0, Check puts the volume at 8, the script at 11 and the mode
    // at 12. Adding or moving an option in Check shifts these positions.
    std::string volume = argv[8];
    std::string dir = volume.substr(0, volume.size() - std::string(":/db:ro").size());
    std::string script = argv[11];
    const std::string constant = "DB = \"/db/home-assistant_v2.db\"";
    // The script must contain this assignment character for character. If it is missing, find
    // gives npos and replace throws std::out_of_range, so a changed path in the script cannot go
    // unnoticed here.
    script.replace(script.find(constant), constant.size(),
                   "DB = \"" + dir + "/home-assistant_v2.db\"");
    return base::Run(base::Context::Background(), {"python3", "-c", script, argv[12]});
  };
}

class RecorderCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both programs are required: sqlite3 builds the fixtures and python3 runs the script.
    if (::access("/usr/bin/python3", X_OK) != 0 || ::access("/usr/bin/sqlite3", X_OK) != 0) {
      PELMOR_SKIP_WITHOUT_PEER("python3 and sqlite3 are needed");
    }
    runsTheScriptHere(ex_);
  }
  // Makes the folder but not the database, and returns the path where the caller is to create it.
  // The file name has to match the one the script opens.
  std::string db(const std::string& name) {
    std::filesystem::create_directories(dir_.Path(name));
    return dir_.Path(name + "/home-assistant_v2.db");
  }
  base::Result<Checked> check(const std::string& name, bool full) {
    return Check(base::Context::Background(), ex_, log_, "ha@sha256:x", dir_.Path(name), full);
  }

  ::pelmor::testing::TempDir dir_;
  FakeExecutor ex_;
  std::vector<std::string> lines_;
  // Keeps each logged line in lines_, which the test reads to see the detail that Checked itself
  // does not carry.
  base::Logf log_{[this](std::string_view line) { lines_.emplace_back(line); }};
};

TEST_F(RecorderCheckTest, VerdictsOfRealDatabases) {
  // The highest version is deliberately not in the last row: 41, 43, 42 must read as 43, so taking
  // the latest change_id would give 42 and fail.
  const std::string schema =
      "CREATE TABLE schema_changes (change_id INTEGER PRIMARY KEY, schema_version INTEGER);"
      "INSERT INTO schema_changes (schema_version) VALUES (41), (43), (42);";
  sqlite(db("clean"), schema + "CREATE TABLE states (v TEXT);");
  sqlite(db("noschema"), "CREATE TABLE states (v TEXT);");
  // The table exists but has no rows, unlike "noschema", where the table itself is missing.
  sqlite(db("emptyschema"), schema + "DELETE FROM schema_changes;");
  { std::ofstream(db("notadb")) << std::string(8192, 'n'); }
  const std::string damaged = db("damaged");
  // Each of the 3000 values is padded to 200 digits, about 600 kB of text in the table and as much
  // again in the index, so the middle of the file lies well inside their pages.
  sqlite(damaged, schema +
                      "CREATE TABLE states (v TEXT); CREATE INDEX i ON states(v);"
                      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<3000)"
                      " INSERT INTO states SELECT printf('%0200d', x) FROM n;");
  {
    // Overwrite the middle of the file with garbage: table and index pages go bad.
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    // The start of the file stays intact, so it still opens as a database and the damage has to be
    // found by the check itself. The 12288 bytes are three times SQLite's default page of 4096,
    // enough to cover at least two whole pages wherever the middle falls.
    f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(damaged) / 2));
    f << std::string(12288, '\xa5');
  }
  // A folder without a database file.
  std::filesystem::create_directories(dir_.Path("missing"));

  base::Result<Checked> got = check("clean", true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->verdict, "clean");
  EXPECT_EQ(got->schema, 43);

  got = check("damaged", true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->verdict, "corrupt");
  // Guards the calls to back() below, which are undefined on an empty vector.
  ASSERT_FALSE(lines_.empty());
  const std::string prefix = "hass-db: " + dir_.Path("damaged") + " is damaged: ";
  ASSERT_TRUE(lines_.back().starts_with(prefix)) << lines_.back();
  // The detail must be present but at most 300 bytes long, however much SQLite has to say about
  // the damage.
  EXPECT_LE(lines_.back().size() - prefix.size(), 300u);
  EXPECT_GT(lines_.back().size() - prefix.size(), 0u);

  got = check("notadb", true);
  ASSERT_TRUE(got) << got.error().message();
  // A file that is no database at all counts as damage, in contrast to the missing file below,
  // which is an error.
  EXPECT_EQ(got->verdict, "corrupt");
  EXPECT_EQ(lines_.back(),
            "hass-db: " + dir_.Path("notadb") + " is damaged: file is not a database");

  // An unknown schema does not spoil the verdict: both stay clean with schema -1, and the log line
  // tells why.
  for (const std::string name : {"noschema", "emptyschema"}) {
    got = check(name, true);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->verdict, "clean") << name;
    EXPECT_EQ(got->schema, -1) << name;
    EXPECT_TRUE(lines_.back().starts_with("hass-db: " + dir_.Path(name) +
                                          " has no readable schema version: "))
        << lines_.back();
  }
  // The loop ended with "emptyschema", so the last line is its own. Its reason is empty because
  // the query met no error, it just found no version.
  EXPECT_EQ(lines_.back(),
            "hass-db: " + dir_.Path("emptyschema") + " has no readable schema version: ");

  got = check("missing", true);
  ASSERT_FALSE(got);
  // Without a file there is nothing to call corrupt, so Check fails with the script's own message.
  EXPECT_EQ(got.error().message(), "unable to open database file");

  // The schema alone, for the live database and a copy known clean.
  got = check("clean", false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->schema, 43);
}

}  // namespace
}  // namespace pelmor::hass
