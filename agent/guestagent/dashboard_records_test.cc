/*
 * Exercises the record pushes in two ways. Through Push they run on the real file system under a
 * temporary folder, and the tests compare the stored bytes, the modes and the folder entries.
 * Through testing::CallVerb the verbs run by name on a scripted executor under /run/pelmor, where
 * the tests check error texts, the commands issued and what is left in place. A name-service push
 * also writes Home Assistant's address and a catalog push also writes the app releases, so a case
 * names the file it reads as well as the push it calls.
 */
#include "agent/guestagent/dashboard_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "agent/hass/external_url.h"
#include "shared/dashboard/records.h"
#include "testing/file_mode.h"
#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/fake_executor.h"
#include "testing/temp_dir.h"

namespace pelmor::guestagent::internal {
namespace {

using PushFunc = base::Status (*)(const VerbCall&, const std::string&);

// One push on this machine's file system, its folders under `run_dir`.
base::Status Push(PushFunc push, const std::string& run_dir, std::string payload) {
  // One executor serves every call, the concurrent writers' included. The language makes the first
  // initialization of a local static thread-safe, while the context, runner and payload below
  // belong to a single call.
  static OsExecutor os;
  base::Context ctx = base::Context::Background();
  RunCheckedFunc run_checked = MakeRunChecked(ctx, os);
  base::RawJson raw{std::move(payload)};
  return push(VerbCall{ctx, os, run_checked, raw}, run_dir);
}

// A file that cannot be opened reads as an empty string, so comparing with "" alone does not tell
// an empty file from a missing one.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names of the folder's entries: a push leaves no temporary file behind.
std::vector<std::string> Entries(const std::string& folder) {
  // A directory iterator gives entries in no specified order, so the names are sorted before tests
  // compare them with an ordered list.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each oddity here has a counterpart in the expected bytes below: the "extra" key, the empty
// language, the characters that are escaped on output, and a time with nine fractional digits and
// an offset.
constexpr char kHandoff[] = R"({"code":"c0de","name":"Ana <A&B>","extra":{"x":1},)"
                            R"("issued":"2026-12-26T18:04:05.123456789+02:00","language":""})";

TEST(DashboardRecordsTest, HandoffNarrowsAnOlderFileAndItsFolder) {
  testing::TempDir run;
  // An older agent's layout: the folder open to all, the handoff readable by all.
  std::filesystem::create_directories(run.Path("dashboard"));
  // Set explicitly because the mode that create_directories gives depends on the umask of whoever
  // runs the test.
  std::filesystem::permissions(run.Path("dashboard"), std::filesystem::perms(0755));
  run.WriteFile("dashboard/handoff.json", "old");
  std::filesystem::permissions(run.Path("dashboard/handoff.json"), std::filesystem::perms(0644));

  ASSERT_TRUE(Push(&PushHandoff, run.path(), kHandoff));
  // Go's bytes: the unknown key gone, the empty language left out, the offset kept.
  EXPECT_EQ(Slurp(run.Path("dashboard/handoff.json")),
            R"({"code":"c0de","name":"Ana \u003cA\u0026B\u003e",)"
            R"("issued":"2026-12-26T18:04:05.123456789+02:00"})");
  // The handoff is readable by its owner alone, and so is its folder. Replacing the file must not
  // carry over the 0644 of the old one.
  EXPECT_EQ(testing::ModeOf(run.Path("dashboard/handoff.json")), 0600u);
  EXPECT_EQ(testing::ModeOf(run.Path("dashboard")), 0700u);
  // The listing would also show a temporary file left over from the replacement.
  EXPECT_THAT(Entries(run.Path("dashboard")), ::testing::ElementsAre("handoff.json"));
}

TEST(DashboardRecordsTest, FreshFoldersAndFilesGetTheirModesWhateverTheUmask) {
  // Under this umask a plain create would turn 0644 into 0600 and 0755 into 0700, so the wider
  // modes expected below appear only if the push sets them itself.
  testing::ScopedUmask umask(0077);
  testing::TempDir run;
  ASSERT_TRUE(Push(&PushBackup, run.path(), R"({"folder":"D:\\Backups","on":true})"));
  ASSERT_TRUE(Push(&PushAlerts, run.path(), "[]"));
  EXPECT_EQ(testing::ModeOf(run.Path("dashboard")), 0700u);
  EXPECT_EQ(testing::ModeOf(run.Path("dashboard/backup.json")), 0644u);
  EXPECT_EQ(testing::ModeOf(run.Path("alerts")), 0755u);
  EXPECT_EQ(testing::ModeOf(run.Path("alerts/alerts.json")), 0644u);
  EXPECT_EQ(Slurp(run.Path("dashboard/backup.json")), R"({"folder":"D:\\Backups","on":true})");

  // A folder of ours someone narrowed or widened is brought back to its mode.
  std::filesystem::permissions(run.Path("alerts"), std::filesystem::perms(0700));
  // A null list is a valid payload, so this push succeeds and reaches the folder's mode as the
  // earlier one did.
  ASSERT_TRUE(Push(&PushAlerts, run.path(), "null"));
  EXPECT_EQ(testing::ModeOf(run.Path("alerts")), 0755u);
}

TEST(DashboardRecordsTest, RecordsAreTheDecodedRecordEncodedAgain) {
  struct Case {
    const char* name;
    PushFunc push;
    std::string payload;
    std::string file;
    std::string want;
  };
  // The last case shows the rule for releases. "zigbee" has an update, so its latest is the
  // catalog's version 3. "home-assistant" has none, so its latest repeats the running 4 although
  // the catalog lists 5. "files" is not installed and gives no entry, and the other two keep the
  // catalog's order.
  const std::vector<Case> cases{
      {"alerts keep their offset and drop unknown keys", &PushAlerts,
       R"([{"key":"clock","kind":"open","severity":"warning","title":"Pelmor: the clock",)"
       R"("body":"It drifts.","at":"2026-12-26T10:00:00.5+02:00","seen":true},)"
       R"({"key":"app:files","kind":"resolved","title":"t","body":"",)"
       R"("at":"2026-12-26T08:00:00Z","dismissed":true}])",
       "alerts/alerts.json",
       R"([{"key":"clock","kind":"open","severity":"warning","title":"Pelmor: the clock",)"
       R"("body":"It drifts.","at":"2026-12-26T10:00:00.5+02:00"},)"
       R"({"key":"app:files","kind":"resolved","title":"t","body":"",)"
       R"("at":"2026-12-26T08:00:00Z","dismissed":true}])"},
      {"an empty alert list", &PushAlerts, "[]", "alerts/alerts.json", "[]"},
      {"a null alert list is an empty one", &PushAlerts, "null", "alerts/alerts.json", "[]"},
      {"a pending name has no resolves", &PushNesk,
       R"({"state":"pending","name":"home.nesk.pelmor.net","email":"a@b.c","later":1})",
       "dashboard/nesk.json",
       R"({"state":"pending","name":"home.nesk.pelmor.net","email":"a@b.c"})"},
      {"a catalog never read", &PushCatalog, R"({"fetched":"2026-12-26T09:00:00+01:00"})",
       "dashboard/catalog.json", R"({"fetched":"2026-12-26T09:00:00+01:00","apps":null})"},
      {"nothing installed gives no release", &PushCatalog,
       R"({"fetched":"2026-12-26T09:00:00Z","apps":[{"name":"files","title":"Files",)"
       R"("functionality":"","description":"","homepage":"","version":"2"}]})",
       "alerts/apps.json", "[]"},
      {"releases in catalog order, latest only with an update", &PushCatalog,
       R"({"fetched":"2026-12-26T09:00:00Z","apps":[)"
       R"({"name":"zigbee","title":"Zigbee","version":"3","installed":true,"running":"2",)"
       R"("update":true},)"
       R"({"name":"files","title":"Files","version":"9"},)"
       R"({"name":"home-assistant","title":"","version":"5","installed":true,"running":"4"}]})",
       "alerts/apps.json",
       R"([{"name":"zigbee","title":"Zigbee","running":"2","latest":"3","update":true},)"
       R"({"name":"home-assistant","title":"","running":"4","latest":"4","update":false}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case, so that a file written by an earlier case cannot satisfy a later
    // one.
    testing::TempDir run;
    auto pushed = Push(c.push, run.path(), c.payload);
    // A failed assertion leaves the whole test, so the cases after it do not run.
    ASSERT_TRUE(pushed) << pushed.error().message();
    EXPECT_EQ(Slurp(run.Path(c.file)), c.want);
  }
}

// An address needs the state "registered", "yes" for resolves, and a name with exactly one
// non-empty label before ".nesk.pelmor.net". "home.nesk.pelmor.net" passes;
// "a.home.nesk.pelmor.net" has one label too many and ".nesk.pelmor.net" has an empty one.
TEST(DashboardRecordsTest, ExternalURLOnlyForARegisteredResolvingName) {
  struct Case {
    std::string nesk;
    std::string want;
  };
  const std::vector<Case> cases{
      {R"({"state":"registered","name":"home.nesk.pelmor.net","resolves":"yes"})",
       "https://home-assistant.home.nesk.pelmor.net"},
      {R"({"state":"registered","name":"a.home.nesk.pelmor.net","resolves":"yes"})", ""},
      {R"({"state":"registered","name":".nesk.pelmor.net","resolves":"yes"})", ""},
      {R"({"state":"registered","name":"home.example.net","resolves":"yes"})", ""},
      {R"({"state":"registered","name":"home.nesk.pelmor.net","resolves":"blocked"})", ""},
      {R"({"state":"registered","name":"home.nesk.pelmor.net"})", ""},
      {R"({"state":"pending","name":"home.nesk.pelmor.net","resolves":"yes"})", ""},
  };
  // The cases share one folder on purpose: the first leaves an address behind, and the second must
  // replace it with an empty text rather than leave the stale one.
  testing::TempDir run;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nesk);
    ASSERT_TRUE(Push(&PushNesk, run.path(), c.nesk));
    // The text as it is, without a line feed; an empty file when there is no address.
    EXPECT_EQ(Slurp(run.Path("home-assistant/external-url")), c.want);
    // The mode is checked for the empty texts too, since Home Assistant's file is written in both
    // situations.
    EXPECT_EQ(testing::ModeOf(run.Path("home-assistant/external-url")), 0644u);
  }
}

TEST(DashboardRecordsTest, ConcurrentPushesOfOneRecordNeverMix) {
  testing::TempDir run;
  // Two catalogs of different lengths: a mix of them, or a torn write, parses as neither.
  const std::string a = R"({"fetched":"2026-12-26T09:00:00Z","apps":[]})";
  // Both payloads are already in the form the encoder writes, with known keys in order and nothing
  // to leave out, so the reader can compare the file with the payload itself. The 4000 characters
  // make this one much longer than the other.
  const std::string b =
      R"({"fetched":"2026-12-26T10:00:00+02:00","apps":[{"name":"files","title":"Files",)"
      R"("functionality":"Files for everyone","description":")" +
      std::string(4000, 'x') + R"(","homepage":"https://example.org","installed":true}]})";
  // The file must exist before the reader starts; otherwise a failed open would read as an empty
  // string and count as a bad record.
  ASSERT_TRUE(Push(&PushCatalog, run.path(), a));
  std::atomic<bool> writing{true};
  std::atomic<int> reads{0};
  // Only the reader thread appends to this, and the test looks at it after the join, so it needs
  // no lock.
  std::vector<std::string> bad;
  std::thread reader([&] {
    while (writing.load()) {
      std::string seen = Slurp(run.Path("dashboard/catalog.json"));
      if (seen != a && seen != b) bad.push_back(seen);
      ++reads;
    }
  });
  // Sized before the threads start, so the vector does not reallocate and each writer stores into
  // an element of its own.
  std::vector<base::Status> results(50);
  {
    // The jthread destructors join at the end of this block, so all 50 pushes are finished before
    // the reader is told to stop.
    std::vector<std::jthread> writers;
    for (size_t i = 0; i < results.size(); ++i) {
      writers.emplace_back(
          [&, i] { results[i] = Push(&PushCatalog, run.path(), i % 2 == 0 ? a : b); });
    }
  }
  // The reader loops until this is cleared, so clearing it has to come before the join.
  writing = false;
  reader.join();
  for (const base::Status& result : results) {
    EXPECT_TRUE(result) << result.error().message();
  }
  EXPECT_THAT(bad, ::testing::IsEmpty());
  // Without at least one read, an empty list of bad records would prove nothing.
  EXPECT_GT(reads.load(), 0);
  // After 51 pushes each folder holds just its record, so concurrent writers neither left nor
  // tripped over each other's temporary files.
  EXPECT_THAT(Entries(run.Path("dashboard")), ::testing::ElementsAre("catalog.json"));
  EXPECT_THAT(Entries(run.Path("alerts")), ::testing::ElementsAre("apps.json"));
}

// An empty code is refused before the folder is prepared: no command runs and the previous handoff
// stays readable.
TEST(DashboardRecordsTest, HandoffWithoutACodeWritesNothing) {
  testing::FakeExecutor fake;
  fake.AddFile("/run/pelmor/dashboard/handoff.json", "old", 0600);
  EXPECT_EQ(testing::CallVerb(fake, "dashboard.handoff", R"({"code":"","name":"Ana"})").error,
            "dashboard.handoff: no code");
  EXPECT_EQ(fake.File("/run/pelmor/dashboard/handoff.json"), "old");
  EXPECT_THAT(fake.runner.Commands(), ::testing::IsEmpty());
}

TEST(DashboardRecordsTest, FailuresNameTheVerbAndLeaveTheOldFile) {
  {
    testing::FakeExecutor fake;
    // A missing payload fails in decoding, before any command, and its error is the decoder's text
    // without the verb's name.
    EXPECT_EQ(testing::CallVerb(fake, "dashboard.backup").error, "unexpected end of JSON input");
    EXPECT_THAT(testing::CallVerb(fake, "dashboard.alerts", R"({"key":"x"})").error,
                ::testing::HasSubstr("cannot unmarshal object"));
    EXPECT_THAT(fake.runner.Commands(), ::testing::IsEmpty());
  }
  {
    testing::FakeExecutor fake;
    // The command's output becomes part of the error, with its trailing line feed removed.
    fake.runner.ExpectPrefix({"mkdir"}).ExitCode(1).Output("mkdir: read-only file system\n");
    EXPECT_EQ(testing::CallVerb(fake, "dashboard.nesk", R"({"state":""})").error,
              "dashboard.nesk: exit status 1: mkdir: read-only file system");
  }
  {
    // The scripted mkdir makes no folder, so its mode is not known to be right and chmod runs;
    // its failure keeps the blank output's place.
    testing::FakeExecutor fake;
    fake.runner.Expect({"mkdir", "-p", "-m", "0700", "/run/pelmor/dashboard"});
    fake.runner.Expect({"chmod", "0700", "/run/pelmor/dashboard"}).ExitCode(1);
    EXPECT_EQ(
        testing::CallVerb(fake, "dashboard.catalog", R"({"fetched":"2026-12-26T09:00:00Z"})").error,
        "dashboard.catalog: exit status 1: ");
  }
  {
    testing::FakeExecutor fake;
    fake.AddFile("/run/pelmor/dashboard/nesk.json", "old");
    fake.runner.ExpectPrefix({}).Times(0);
    // Only the second of the push's two writes fails, which shows that they are separate
    // replacements and that the first is not rolled back.
    fake.FailWrite("/run/pelmor/home-assistant/external-url",
                   base::Error("open /run/pelmor/home-assistant/external-url.tmp-x: no space"));
    EXPECT_EQ(testing::CallVerb(fake, "dashboard.nesk", R"({"state":"pending","name":"n"})").error,
              "dashboard.nesk: open /run/pelmor/home-assistant/external-url.tmp-x: no space");
    // The view itself was placed before Home Assistant's address failed.
    EXPECT_EQ(fake.File("/run/pelmor/dashboard/nesk.json"), R"({"state":"pending","name":"n"})");
    // The order of the commands follows the order of the writes. The dashboard folder is given its
    // mode by both mkdir and chmod, while Home Assistant's folder is made without a mode and gets
    // no chmod.
    EXPECT_THAT(fake.runner.Commands(),
                ::testing::ElementsAre(
                    std::vector<std::string>{"mkdir", "-p", "-m", "0700", "/run/pelmor/dashboard"},
                    std::vector<std::string>{"chmod", "0700", "/run/pelmor/dashboard"},
                    std::vector<std::string>{"mkdir", "-p", "/run/pelmor/home-assistant"}));
  }
}

// A default catalog stands for one that was never read; it gives an empty list rather than an
// error.
TEST(DashboardRecordsTest, AnAbsentCatalogHasNoReleases) {
  EXPECT_THAT(dashboard::Releases(dashboard::Catalog{}), ::testing::IsEmpty());
}

}  // namespace
}  // namespace pelmor::guestagent::internal
