/*
 * Drives the staging verbs by name and JSON payload against a fake executor, then compares the
 * answer, the commands run and the files left. An Answer pairs the error text with the output, so
 * a refusal has an empty second part and a silent success is Answer{}. The refusal table also
 * covers provision, render and cache verbs, which share the unit-name check.
 */
#include "agent/guestagent/apps/app_staging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent::internal {
namespace {

using Answer = testing::VerbAnswer;

// Ends in a slash so that file names can be appended; the commit test spells the folder without
// it, as sync receives it.
constexpr char kApps[] = "/var/lib/pelmor/.apps/";

// A refusal has to come before the first side effect, or a bad request could leave areas or
// records half made.
TEST(StagingVerbsTest, RefusalsComeBeforeAnyCommandOrFile) {
  struct Case {
    std::string verb;
    std::string payload;
    std::string error;
  } cases[] = {
      {"app.stage", R"({"name":"a","data_dir":"/var/lib/pelmor/data/a"})",
       "app.stage: need a name, a data dir and a manifest"},
      {"app.stage", R"({"data_dir":"/var/lib/pelmor/data/a","manifest":"{}"})",
       "app.stage: need a name, a data dir and a manifest"},
      {"app.stage", R"({"name":"a/b","data_dir":"/var/lib/pelmor/data/a","manifest":"{}"})",
       R"(app: unsafe unit filename "a/b")"},
      {"app.stage", R"({"name":"a..b","data_dir":"/var/lib/pelmor/data/a","manifest":"{}"})",
       R"(app: unsafe unit filename "a..b")"},
      {"app.stage",
       R"({"name":"a","data_dir":"/var/lib/pelmor/data/a","manifest":"{}","rollback":"x\ny"})",
       R"(app.stage: rollback point "x\ny" is not one line)"},
      {"app.stage",
       R"({"name":"a","data_dir":"/var/lib/pelmor/data/a","manifest":"{}","rollback":"x\n"})",
       R"(app.stage: rollback point "x\n" is not one line)"},
      {"app.commit", R"({"name":"../a"})", R"(app: unsafe unit filename "../a")"},
      {"app.commit", R"({"name":""})", R"(app: unsafe unit filename "")"},
      {"app.discard", R"({"name":"a\\b"})", R"(app: unsafe unit filename "a\\b")"},
      {"app.provision", R"({"name":"a","data_dir":"/var/lib/pelmor/data/a"})",
       "app.provision: need a name, a data dir and a manifest"},
      {"app.provision", R"({"name":"a/..","data_dir":"/var/lib/pelmor/data/a","manifest":"{}"})",
       R"(app: unsafe unit filename "a/..")"},
      {"cache.empty", R"({"app":"a/b"})", R"(app: unsafe unit filename "a/b")"},
      {"app.render", R"({"files":{},"stale":["a.container"]})", "app.render: no files to write"},
      {"app.render", R"({"files":{"a.pod":"x"},"stale":["../b"]})",
       R"(app: unsafe unit filename "../b")"},
      {"app.render", R"({"files":{"a.pod":"x","b/c":"y"}})", R"(app: unsafe unit filename "b/c")"},
      {"app.stage", "", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb + " " + c.payload);
    // A new fake for each case keeps one case's commands and files from hiding another's.
    testing::FakeExecutor fake;
    EXPECT_EQ(testing::CallVerb(fake, c.verb, c.payload), (Answer{c.error, ""}));
    EXPECT_TRUE(fake.runner.Commands().empty());
    // Looks for the staged manifest of app "a", the name most of the stage cases use.
    EXPECT_FALSE(fake.File(std::string(kApps) + "a.json.next"));
  }
}

TEST(StagingVerbsTest, PendingShapes) {
  testing::FakeExecutor fake;
  EXPECT_EQ(testing::CallVerb(fake, "app.pending"), (Answer{"", "[]"}));
  // Three shapes are set up: "first" is staged with nothing accepted, "upd" has both manifests and
  // a rollback point, and "kept" is accepted with no install pending.
  fake.AddFile(std::string(kApps) + "first.json.next", "{\"v\":2}");
  fake.AddFile(std::string(kApps) + "upd.json", "{\"v\":1}");
  fake.AddFile(std::string(kApps) + "upd.json.next", "{\"v\":2}");
  // The blanks and newline around the path must be gone from the answer, since the record is
  // trimmed on reading.
  fake.AddFile(std::string(kApps) + "upd.rollback", " /var/lib/pelmor/ring/upd/x \n");
  fake.AddFile(std::string(kApps) + "kept.json", "{\"v\":1}");
  fake.AddFile(std::string(kApps) + "kept.clean", "success\n");
  // Leftovers of durable writes cut short are neither staged nor accepted.
  fake.AddFile(std::string(kApps) + "x.json.next.tmp", "{");
  // The second kind of leftover has a leading dot and a suffix after .tmp, so a match on
  // ".json.next" anywhere in the name would wrongly pick it up.
  fake.AddFile(std::string(kApps) + ".y.json.next.tmp-0123456789abcdef", "{");
  // Fields without a record are left out of the JSON: "first" has neither accepted nor rollback.
  // "kept" does not appear at all.
  EXPECT_EQ(testing::CallVerb(fake, "app.pending"),
            (Answer{"", R"([{"name":"first","staged":"{\"v\":2}"},)"
                        R"({"name":"upd","staged":"{\"v\":2}","accepted":"{\"v\":1}",)"
                        R"("rollback":"/var/lib/pelmor/ring/upd/x"}])"}));
  // The list goes by accepted manifests, so "upd" stays in it during its update while "first" is
  // not in it yet.
  EXPECT_EQ(testing::CallVerb(fake, "app.list"), (Answer{"", R"(["kept","upd"])"}));

  // The file is still listed but cannot be read, and the error must name the app and stop the
  // listing.
  fake.FailRead(std::string(kApps) + "upd.json.next", base::Error("read: input/output error"));
  EXPECT_EQ(testing::CallVerb(fake, "app.pending").error,
            "app.pending: read upd: read: input/output error");
}

// Before the first install the records folder may not exist, and both listings must answer an
// empty array, not an error.
TEST(StagingVerbsTest, ListingsOfAFolderThatIsNotThere) {
  testing::FakeExecutor fake;
  EXPECT_EQ(testing::CallVerb(fake, "app.list"), (Answer{"", "[]"}));
  EXPECT_EQ(testing::CallVerb(fake, "app.pending"), (Answer{"", "[]"}));
}

TEST(StagingVerbsTest, CommitMakesTheAcceptedManifestDurableBeforeTheRollbackPointGoes) {
  testing::FakeExecutor fake;
  const std::string dir = "/var/lib/pelmor/.apps";
  // The first sync must come before the rm: were the rollback point removed first, a crash could
  // leave the old state with no way back recorded. The second sync makes the removal itself
  // durable.
  fake.runner.Expect({"mv", "-T", dir + "/a.json.next", dir + "/a.json"});
  fake.runner.Expect({"sync", "-f", dir});
  fake.runner.Expect({"rm", "-f", dir + "/a.rollback"});
  fake.runner.Expect({"sync", "-f", dir});
  EXPECT_EQ(testing::CallVerb(fake, "app.commit", R"({"name":"a"})"), (Answer{}));
  EXPECT_TRUE(fake.runner.Verify()) << fake.runner.Verify().error().message();

  // Nothing staged: the mv fails, in the runner's words.
  testing::FakeExecutor none;
  none.runner.Expect({"mv", "-T", dir + "/a.json.next", dir + "/a.json"})
      .Output("mv: cannot stat '/var/lib/pelmor/.apps/a.json.next': No such file or directory\n")
      .ExitCode(1);
  EXPECT_EQ(testing::CallVerb(none, "app.commit", R"({"name":"a"})").error,
            "mv -T /var/lib/pelmor/.apps/a.json.next /var/lib/pelmor/.apps/a.json: exit status 1: "
            "mv: cannot stat '/var/lib/pelmor/.apps/a.json.next': No such file or directory");
  // One command means the failed mv ended the commit, with no sync and no removal of the rollback
  // point.
  EXPECT_EQ(none.runner.Commands().size(), 1u);
}

}  // namespace
}  // namespace pelmor::guestagent::internal
