/*
 * Drives the nightly run, the sampling, the restore gate and the database copy against a fake
 * executor that holds files in memory and logs commands. Checks stands in for the container by
 * mapping a configuration folder to the script's reply, so a test sets up a ring by listing
 * members, sidecar contents and replies. Results are then read from the report, the sidecars, the
 * command log and the number of container runs.
 */
#include "agent/hass/recorder.h"

#include <chrono>

#include "agent/hass/recorder_record.h"
#include "agent/hass/test_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace pelmor::hass {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeExecutor;

// Members are placed at offsets from this moment, so their order and spacing can be read from the
// test.
const base::Time kT0 = std::chrono::sys_days{std::chrono::December / 1 / 2026};
const std::string kLive = "/data/home-assistant/config";

// The sidecar lies beside the member's folder, not in it. The last part of the path, such as
// home-assistant-clock-1, is the name that messages use.
Member member(int n, base::Time at, bool quiesced = true) {
  const std::string path = "/snap/home-assistant-clock-" + std::to_string(n);
  return Member{path, path + "/config", path + ".app.json", at, quiesced};
}

// Answers every check by the configuration folder it names: the script's JSON line, or a failed
// container. Counts the container runs.
class Checks {
 public:
  // The callback captures this object, so it must live as long as the executor may run commands,
  // and it must not be copied or moved.
  explicit Checks(FakeExecutor& ex) {
    ex.on_run = [this](const std::vector<std::string>& argv) {
      // Other commands, such as the rm that removes an emptied sidecar, succeed and are not
      // counted.
      if (argv[0] != "podman") return FakeExecutor::Ok();
      ++runs;
      const std::string& volume = argv[8];
      // The key is the host folder, the part before the first colon of "<dir>:/db:ro". This works
      // because the test paths contain no colon.
      auto it = answers.find(volume.substr(0, volume.find(':')));
      // A folder without an entry acts as a container that failed, so leaving one out is how a
      // test sets up a check that cannot run.
      if (it == answers.end()) return FakeExecutor::Failed("Error: no such image");
      return FakeExecutor::Ok(it->second);
    };
  }
  std::map<std::string, std::string> answers;
  int runs = 0;
};

// Leaves the candidate fields at their defaults, for runs that find no copy to restore.
DBReport reportOf(std::string checked, std::string verdict, std::string why) {
  DBReport report;
  report.checked = std::move(checked);
  report.verdict = std::move(verdict);
  report.why = std::move(why);
  return report;
}

// "-" stands for no record, which lets a test compare it like any state word.
std::string state(FakeExecutor& ex, const Member& m) { return Record(ex, m.app).value_or("-"); }

TEST(RecorderTest, RecordsKeepOtherAdaptersKeys) {
  FakeExecutor ex;
  const Member m = member(1, kT0);
  ex.files[m.app] = {R"({"files":{"v":1}})", 0644};
  ASSERT_TRUE(SetRecord(base::Context::Background(), ex, m.app, kRetained));
  // The exact text can be compared because the keys are written in sorted order, "files" before
  // "hass-db".
  EXPECT_EQ(ex.files[m.app].data, R"({"files":{"v":1},"hass-db":{"state":"retained"}})");
  ASSERT_TRUE(SetRecord(base::Context::Background(), ex, m.app, std::nullopt));
  EXPECT_EQ(ex.files[m.app].data, R"({"files":{"v":1}})");

  const Member alone = member(2, kT0);
  // Malformed text reads as no record, and the next write replaces it whole.
  ex.files[alone.app] = {"not json", 0644};
  EXPECT_EQ(Record(ex, alone.app), std::nullopt);
  ASSERT_TRUE(SetRecord(base::Context::Background(), ex, alone.app, kClean));
  EXPECT_EQ(ex.files[alone.app].data, R"({"hass-db":{"state":"clean"}})");
  ex.log.clear();
  ASSERT_TRUE(SetRecord(base::Context::Background(), ex, alone.app, std::nullopt));
  // With its last key gone the sidecar is removed, not written back as an empty object.
  EXPECT_THAT(ex.log, ElementsAre("run: rm -f " + alone.app));
  // Releasing a member without a record writes nothing.
  ex.log.clear();
  ASSERT_TRUE(SetRecord(base::Context::Background(), ex, m.app, std::nullopt));
  EXPECT_TRUE(ex.log.empty());
}

// The time to the last recorded member decides, and the limit itself counts as far enough: 7 h 59
// min leaves the member alone, exactly 8 h sets it aside. At 9 h the distance would do, but the
// member is not quiesced.
TEST(RecorderTest, SampledEveryEightHours) {
  struct Case {
    base::Duration after;
    bool quiesced;
    std::string want;
  };
  const std::vector<Case> cases = {
      {7h + 59min, true, "-"},
      {8h, true, kRetained},
      {9h, false, "-"},
  };
  for (const Case& c : cases) {
    FakeExecutor ex;
    const Member first = member(1, kT0);
    ex.files[first.app] = {R"({"hass-db":{"state":"clean"}})", 0644};
    const Member later = member(2, kT0 + c.after, c.quiesced);
    // Taken just one hour before the member under test but without a record, so it must not hold
    // back the sampling. If it did, the 8 h case would give "-".
    const Member unrecorded = member(3, kT0 + c.after - 1h);
    ASSERT_TRUE(Sampled(base::Context::Background(), ex, {first, unrecorded, later}, later));
    EXPECT_EQ(state(ex, later), c.want)
        << std::chrono::duration_cast<std::chrono::minutes>(c.after).count();
  }
}

// With the newest copy clean, the older records are no longer needed: a and b lose theirs whether
// they were waiting or left in "checking", and d becomes the one that is kept.
TEST(RecorderTest, NightlyKeepsTheNewestCleanCopy) {
  FakeExecutor ex;
  Checks checks(ex);
  // The unquiesced c gets no reply prepared, so checking it would fail.
  const Member a = member(1, kT0), b = member(2, kT0 + 1h), c = member(3, kT0 + 2h, false),
               d = member(4, kT0 + 3h);
  ex.files[a.app] = {R"({"hass-db":{"state":"retained"}})", 0644};
  ex.files[b.app] = {R"({"hass-db":{"state":"checking"}})", 0644};
  checks.answers[d.dir] = R"({"check":"ok","detail":"ok","schema":43})";
  // The members are passed out of order, so the newest has to be found by its time and not by its
  // position.
  DBReport report =
      Nightly(base::Context::Background(), ex, base::Logf::Discard(), "img", kLive, {d, c, a, b});
  EXPECT_EQ(report.checked, d.path);
  EXPECT_EQ(report.verdict, "clean");
  EXPECT_EQ(report.why, "");
  EXPECT_EQ(state(ex, d), kClean);
  EXPECT_EQ(state(ex, a), "-");
  EXPECT_EQ(state(ex, b), "-");
  // A clean newest copy ends the work: neither an older copy nor the live schema is looked at,
  // which would cost further container runs.
  EXPECT_EQ(checks.runs, 1);
}

// The search goes from newer to older against the live schema 42. Copy d is damaged, c is clean
// but has 43 and is passed over, and b with 42 is taken. Copy a with 41 would also qualify, but b
// is newer.
TEST(RecorderTest, NightlyFindsAnOlderCleanCopyWithoutANewerSchema) {
  FakeExecutor ex;
  Checks checks(ex);
  std::vector<std::string> lines;
  base::Logf log([&lines](std::string_view line) { lines.emplace_back(line); });
  const Member a = member(1, kT0), b = member(2, kT0 + 1h), c = member(3, kT0 + 2h),
               d = member(4, kT0 + 3h);
  // The live database is asked for its schema alone, so its reply needs no "check" value.
  checks.answers[kLive] = R"({"schema":42})";
  checks.answers[d.dir] = R"({"check":"corrupt","detail":"row 3 missing from index"})";
  checks.answers[c.dir] = R"({"check":"ok","schema":43})";
  checks.answers[b.dir] = R"({"check":"ok","schema":42})";
  checks.answers[a.dir] = R"({"check":"ok","schema":41})";
  DBReport report = Nightly(base::Context::Background(), ex, log, "img", kLive, {a, b, c, d});
  EXPECT_EQ(report.verdict, "corrupt");
  EXPECT_EQ(report.candidate, b.path);
  ASSERT_TRUE(report.candidate_at);
  // The report gives the time the copy was taken, not the time of the run.
  EXPECT_EQ(report.candidate_at->time, kT0 + 1h);
  // Neither the damaged copy nor the one that is too new keeps a record. Only the candidate does,
  // and its "clean" is what Restorable asks for later.
  EXPECT_EQ(state(ex, d), "-");
  EXPECT_EQ(state(ex, c), "-");
  EXPECT_EQ(state(ex, b), kClean);
  EXPECT_THAT(lines, ::testing::Contains("hass-db: home-assistant-clock-3 has schema 43, newer "
                                         "than the live 42; not restoring from it"));
  EXPECT_THAT(lines, ::testing::Contains("hass-db: " + d.dir +
                                         " is damaged: row 3 missing "
                                         "from index"));
}

// Runs that end without a candidate, where `why` has to tell them apart. An empty verdict means
// the newest copy was not judged, while "corrupt" stays in the report even when the search after
// it fails.
TEST(RecorderTest, NightlyReports) {
  struct Case {
    std::string name;
    std::vector<Member> members;
    std::map<std::string, std::string> answers;
    DBReport want;
  };
  // Both are quiesced and d is three hours newer, so d is the one checked and a the one searched.
  const Member a = member(1, kT0), d = member(4, kT0 + 3h);
  // A live reply without a schema is no failure of Check, which returns -1, so the report words
  // this case itself. In the last case a has no reply, so its container fails, and the report
  // names that member instead of saying that no copy was clean.
  const std::vector<Case> cases = {
      {"nothing quiesced",
       {member(1, kT0, false)},
       {},
       reportOf("", "", "no quiesced member to check")},
      {"corrupt, nothing older",
       {d},
       {{d.dir, R"({"check":"corrupt"})"}, {kLive, R"({"schema":1})"}},
       reportOf(d.path, "corrupt", "no copy checked clean")},
      {"no answer",
       {d},
       {{d.dir, ""}},
       reportOf(d.path, "",
                "the check could not run: the check's answer does not parse: unexpected end of "
                "JSON input")},
      {"live schema unreadable",
       {a, d},
       {{d.dir, R"({"check":"corrupt"})"}, {kLive, R"({"schema_error":"no such table"})"}},
       reportOf(d.path, "corrupt",
                "the live database's schema could not be read: no schema version")},
      {"older copy cannot be checked",
       {a, d},
       {{d.dir, R"({"check":"corrupt"})"}, {kLive, R"({"schema":1})"}},
       reportOf(d.path, "corrupt",
                "home-assistant-clock-1 could not be checked: exit status 1: Error: no such "
                "image")},
  };
  for (const Case& c : cases) {
    FakeExecutor ex;
    Checks checks(ex);
    checks.answers = c.answers;
    DBReport got =
        Nightly(base::Context::Background(), ex, base::Logf::Discard(), "img", kLive, c.members);
    // Comparing the encoded reports covers their encoded fields at once, including a candidate
    // that should not be there.
    EXPECT_EQ(base::EncodeJson(got).value(), base::EncodeJson(c.want).value()) << c.name;
    // A record written only for the read is gone again.
    for (const Member& m : c.members) EXPECT_EQ(state(ex, m), "-") << c.name;
  }
}

// Two conditions are tested in turn: the record must say "clean", and the copy's schema must not
// be above the live one.
TEST(RecorderTest, RestorableOnlyForACleanCopyWithoutANewerSchema) {
  FakeExecutor ex;
  Checks checks(ex);
  const Member m = member(1, kT0);
  ex.files[m.app] = {R"({"hass-db":{"state":"retained"}})", 0644};
  base::Status got =
      Restorable(base::Context::Background(), ex, base::Logf::Discard(), "img", kLive, m);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "home-assistant-clock-1 is not a clean-checked copy");
  // The record is looked at first, so a member without a clean one is refused before a container
  // starts.
  EXPECT_EQ(checks.runs, 0);

  ex.files[m.app] = {R"({"hass-db":{"state":"clean"}})", 0644};
  // There is no "check" value here, so this passes only if the copy is read in schema-only mode. A
  // full check would fail for want of a verdict. The earlier clean record stands in for it.
  checks.answers[m.dir] = R"({"schema":44})";
  checks.answers[kLive] = R"({"schema":43})";
  got = Restorable(base::Context::Background(), ex, base::Logf::Discard(), "img", kLive, m);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "home-assistant-clock-1 has schema 44, newer than the live 43");
  // An equal schema is allowed: 44 against 43 is refused, 43 against 43 passes.
  checks.answers[m.dir] = R"({"schema":43})";
  EXPECT_TRUE(Restorable(base::Context::Background(), ex, base::Logf::Discard(), "img", kLive, m));
}

TEST(RecorderTest, RestoreDBWithAndWithoutAWriteAheadLog) {
  const std::string from = "/snap/m/config", to = kLive;
  // Three states of the source's log: an empty file, one with content, and "-" for no file. The
  // first and the last must lead to the same commands.
  for (const std::string& wal : {std::string(), std::string("log"), std::string("-")}) {
    FakeExecutor ex;
    ex.files[from + "/home-assistant_v2.db"] = {"db", 0644};
    if (wal != "-") ex.files[from + "/home-assistant_v2.db-wal"] = {wal, 0644};
    // The last entry also contains ".corrupt." but belongs to another file, so it must stay.
    ex.dirs[to] = {"configuration.yaml", "home-assistant_v2.db",
                   "home-assistant_v2.db.corrupt.2026-12-01T00:00:00", "auth.corrupt.1"};
    ASSERT_TRUE(RestoreDB(base::Context::Background(), ex, from, to));
    // The old log and shared memory go before the copy, since SQLite would take a log beside the
    // new database for its own. The damaged copies go last, when the new database is in place.
    std::vector<std::string> want = {
        "run: rm -f " + to + "/home-assistant_v2.db-wal " + to + "/home-assistant_v2.db-shm",
        "run: cp -a --reflink=auto " + from + "/home-assistant_v2.db " + to +
            "/home-assistant_v2.db"};
    if (wal == "log") {
      want.push_back("run: cp -a --reflink=auto " + from + "/home-assistant_v2.db-wal " + to +
                     "/home-assistant_v2.db-wal");
    }
    want.push_back("run: rm -f " + to + "/home-assistant_v2.db.corrupt.2026-12-01T00:00:00");
    // Comparing the whole command log also catches an extra command or a changed order.
    EXPECT_EQ(ex.log, want) << wal;
  }
  FakeExecutor failing;
  // The rm commands succeed, so the error can only come from the copy.
  failing.on_run = [](const std::vector<std::string>& argv) {
    return argv[0] == "cp" ? FakeExecutor::Failed("cp: No space left on device\n")
                           : FakeExecutor::Ok();
  };
  base::Status got = RestoreDB(base::Context::Background(), failing, from, to);
  ASSERT_FALSE(got);
  // The error names the full command, its exit status and its output, so the report shows which
  // file could not be written.
  EXPECT_EQ(got.error().message(), "cp -a --reflink=auto " + from + "/home-assistant_v2.db " + to +
                                       "/home-assistant_v2.db: exit status 1: cp: No space "
                                       "left on device");
}

}  // namespace
}  // namespace pelmor::hass
