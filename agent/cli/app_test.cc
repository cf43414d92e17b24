/*
 * Runs `pelmor app` through Main in process and checks the exit code, both streams and often the
 * directives the agent received. Door() starts a scripted agent on the default admin socket at its
 * first call, so a test scripts the answers before it runs the command; a test that uses neither
 * Door() nor -sock runs with the agent down. Where the answer depends on the payload the script is
 * a function, so the printed sentence also proves what was sent. The last test calls the helpers
 * for installed apps directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/cli/cli_test_fixture.h"
#include "agent/cli/installed_apps.h"
#include "base/json.h"
#include "base/rfc3339.h"
#include "base/strings.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Case {
  std::string label;
  std::vector<std::string> words;
  int code;
  std::string out, err;
};

using AppTest = CliTest;

// Code 2 means the words themselves were wrong; in the tests below, 1 means the words were fine
// but the work failed.
TEST_F(AppTest, WordsThatChooseNoSubVerbOrNoNameAreUsage) {
  const std::string want =
      "pelmor app: want `install <name>`, `uninstall <name>`, `history <name>` or `undo "
      "<point>`\n";
  // Options count only before the name: `uninstall mealie -now` gets the same refusal as no name
  // at all, while `uninstall -now mealie` is accepted further down. `app -h` is treated like an
  // unknown sub-verb.
  const std::vector<Case> cases = {
      {"none", {"app"}, 2, "", want},
      {"-h in place of a sub-verb", {"app", "-h"}, 2, "", want},
      {"unknown", {"app", "frob"}, 2, "", want},
      {"install nothing",
       {"app", "install"},
       2,
       "",
       "pelmor app install: want one or more app names\n"},
      {"-now after the name",
       {"app", "uninstall", "mealie", "-now"},
       2,
       "",
       "pelmor app uninstall: want one app name\n"},
      {"uninstall nothing",
       {"app", "uninstall"},
       2,
       "",
       "pelmor app uninstall: want one app name\n"},
      {"history of two",
       {"app", "history", "a", "b"},
       2,
       "",
       "pelmor app history: want exactly one app name\n"},
      {"undo nothing", {"app", "undo"}, 2, "", "pelmor app undo: want exactly one point\n"},
  };
  for (const Case& c : cases) {
    Ran ran = Run(c.words);
    EXPECT_EQ(ran.code, c.code) << c.label;
    EXPECT_EQ(ran.out, c.out) << c.label;
    EXPECT_EQ(ran.err, c.err) << c.label;
  }
  EXPECT_THAT(Door().Received(), IsEmpty());
}

TEST_F(AppTest, InstallSaysWhatHappensAndTurnsTheOutcomeIntoASentence) {
  // mealie is second in the list, so code that took the first offer would announce 9 instead of
  // 1.9: the match has to be by name.
  const std::string status_with_update =
      R"({"serving":true,"attention":0,"updating":false,"updates":[{"name":"other","title":"O","version":"9"},{"name":"mealie","title":"Mealie","version":"1.9"}]})";
  struct InstallCase {
    std::string label;
    std::optional<api::DirectiveOutcome> status;  // none: the agent leaves status unhandled
    api::DirectiveOutcome install;
    int code;
    std::string out, err;
  };
  // The status answer settles the opening line before the install runs: an offer for mealie gives
  // `updating mealie to 1.9`, while no offer, no answer or one that is not JSON gives `installing
  // mealie`. A finished install prints its detail indented; a finished update drops it.
  const std::vector<InstallCase> cases = {
      {"installed, with a detail", api::Done("", "{}"), api::Done("", "restored from 3 days ago"),
       0,
       "installing mealie (this takes a few minutes; the machine stays up)\nmealie installed and "
       "healthy\n  restored from 3 days ago\n",
       ""},
      {"installed, status unhandled", std::nullopt, api::Done(""), 0,
       "installing mealie (this takes a few minutes; the machine stays up)\nmealie installed and "
       "healthy\n",
       ""},
      {"updated", api::Done("", status_with_update), api::Done("", "ignored"), 0,
       "updating mealie to 1.9 (this takes a few minutes; the machine stays up)\nmealie updated to "
       "1.9 and healthy; `pelmor app history mealie` can undo it\n",
       ""},
      {"rolled back", api::Done("", "not json"),
       api::DirectiveOutcome{"", "rolled-back", "health gate timed out"}, 1,
       "installing mealie (this takes a few minutes; the machine stays up)\n",
       "mealie did not come up; the machine was reverted and is unchanged: health gate timed "
       "out\n"},
      {"failed", api::Done("", status_with_update), api::Failed("", "no such app in the catalog"),
       1, "updating mealie to 1.9 (this takes a few minutes; the machine stays up)\n",
       "mealie install failed: no such app in the catalog\n"},
  };
  for (const InstallCase& c : cases) {
    // A door per case keeps scripts and records apart. The number is the case's place in the
    // vector, worked out from its address, so the third case listens on run/2.sock; c must stay a
    // reference, since a copy would have an unrelated address.
    testing::ScriptedDoor door(dir_.Path("run/" + std::to_string(&c - cases.data()) + ".sock"));
    if (c.status) door.Script("status", *c.status);
    door.Script("app-install", c.install);
    Ran ran = Run({"app", "install", "-sock", door.path(), "mealie"});
    EXPECT_EQ(ran.code, c.code) << c.label;
    EXPECT_EQ(ran.out, c.out) << c.label;
    EXPECT_EQ(ran.err, c.err) << c.label;
    EXPECT_THAT(door.Kinds(), ElementsAre("status", "app-install")) << c.label;
    EXPECT_EQ(door.Received().back().payload, "mealie") << c.label;
  }
}

// Nothing listens on the admin socket here. The unanswered status question counts as no offer, so
// the opening line still appears before the install fails.
TEST_F(AppTest, InstallWithTheAgentDownSaysInstallingThenCannotReach) {
  Ran ran = Run({"app", "install", "mealie"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, "installing mealie (this takes a few minutes; the machine stays up)\n");
  // The leading colons are needed: inside pelmor::cli a bare testing:: finds pelmor's own
  // namespace, where ScriptedDoor lives, and not gmock's.
  EXPECT_THAT(ran.err, ::testing::StartsWith("pelmor: cannot reach the agent at " +
                                             state().admin_sock + " (is pelmor-agent running?"));
}

TEST_F(AppTest, SeveralNamesGoInOneDirectiveInTheirOrder) {
  Door().Script("app-install", api::Done("", "mealie: fresh\n\nimmich: restored\n"));
  Ran ran = Run({"app", "install", "mealie", "immich"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out,
            "installing mealie, immich, in that order (this takes a few minutes; the machine "
            "stays up)\nmealie, immich installed and healthy\n  mealie: fresh\n  immich: "
            "restored\n");
  EXPECT_THAT(Door().Kinds(), ElementsAre("app-install"));  // no offered version asked
  EXPECT_EQ(Door().Received()[0].payload, "mealie immich");

  // Half-way: whatever the state, "install failed: " and the agent's sentence.
  for (const char* state : {"failed", "rolled-back"}) {
    // Scripting a kind again replaces its earlier answer. With one name a rollback has its own
    // sentence about the reverted machine; with several, both states read the same.
    Door().Script("app-install", api::DirectiveOutcome{"", state, "immich did not come up"});
    Ran half = Run({"app", "install", "mealie", "immich"});
    EXPECT_EQ(half.code, 1);
    EXPECT_EQ(half.err, "install failed: immich did not come up\n");
  }
}

TEST_F(AppTest, UninstallSendsNowAfterTheName) {
  // The option travels as a second word of the payload, `mealie now`. Each payload has its own
  // answer, so losing the word or putting it first fails the comparison.
  Door().Script("app-uninstall", [](const api::Directive& d) {
    if (d.payload == "mealie now") return api::Done("", "mealie is gone, data and all");
    if (d.payload == "mealie") return api::Done("", "mealie is gone; its data stays 30 days");
    return api::Failed("", "no app named " + d.payload);
  });
  const std::vector<Case> cases = {
      {"keep", {"app", "uninstall", "mealie"}, 0, "mealie is gone; its data stays 30 days\n", ""},
      {"now", {"app", "uninstall", "-now", "mealie"}, 0, "mealie is gone, data and all\n", ""},
      {"refused",
       {"app", "uninstall", "ghost"},
       1,
       "",
       "ghost was not uninstalled: no app named ghost\n"},
  };
  for (const Case& c : cases) {
    Ran ran = Run(c.words);
    EXPECT_EQ(ran.code, c.code) << c.label;
    EXPECT_EQ(ran.out, c.out) << c.label;
    EXPECT_EQ(ran.err, c.err) << c.label;
  }
}

// Takes only well-formed literals, as the parse result is dereferenced unchecked.
base::Time At(const char* text) { return *base::ParseRFC3339(text); }

// The member name, the snapshot time and the event time all come from one text, so a row's printed
// time and its point belong together.
manifest::SnapshotEntry Member(const char* time, const char* consistency,
                               std::vector<manifest::Reason> reasons) {
  manifest::SnapshotEntry e;
  e.member = manifest::SnapshotMember("mealie", "start", At(time));
  e.meta.app = "mealie";
  e.meta.trigger = "start";
  e.meta.taken_at = At(time);
  e.meta.consistency = consistency;
  e.meta.event = manifest::Event{At(time), std::move(reasons)};
  return e;
}

TEST_F(AppTest, HistoryPrintsTheOldestFirstInLocalTimeWithNotesCaptionsAndPoints) {
  ScopedEnv tz("TZ", "Europe/Helsinki");
  // Not in time order, so the command has to sort them. Helsinki is two hours ahead of UTC in
  // December: the quiet entry of 08:00Z prints as 10:00 and lasts until the next one, 12:05Z on
  // Sunday the 20th, hence `Sun 14:05`. Point names stay in UTC.
  std::vector<manifest::SnapshotEntry> entries = {
      Member("2026-12-20T12:05:00Z", "quiesced", {{"changed", "Updated to 1.9"}}),
      Member("2026-12-18T08:00:00Z", "crash", {{"quiet", ""}}),
      Member("2026-12-21T09:30:00Z", "", {{"unhealthy", ""}, {"changed", "Updated to 2.0"}}),
  };
  entries[2].meta.health = "unhealthy";
  Door().Script("app-members", api::Done("", *base::EncodeJson(entries)));
  Ran ran = Run({"app", "history", "mealie"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.err, "");
  const std::string m = "/var/lib/pelmor/data/.snapshots/mealie-start-";
  // The point under a row is the state that undoing the row returns to, from before its change.
  // That is why the point of the failed update is also named as the last healthy state.
  EXPECT_EQ(ran.out,
            "2026-12-18 10:00  Ran normally until Sun 14:05  (taken while the app was running)\n"
            "    " +
                m +
                "20261218T080000Z\n"
                "2026-12-20 14:05  Updated to 1.9\n"
                "    " +
                m +
                "20261220T120500Z\n"
                "2026-12-21 11:30  Updated to 2.0  (taken by an older pelmor; unverified)\n"
                "  ! mealie failed to start cleanly after this change.\n"
                "    " +
                m +
                "20261221T093000Z\n"
                "\nmealie is not working; its last healthy state is " +
                m +
                "20261221T093000Z\n"
                "\nundo a row, and everything after it, with: sudo pelmor app undo <point>\n");
}

TEST_F(AppTest, HistoryOfNothingAndAnswersThatDoNotParse) {
  // An empty list is a normal result with code 0; an answer that does not parse and a refusal both
  // end with 1.
  Door().Script("app-members", [](const api::Directive& d) {
    if (d.payload == "empty") return api::Done("", "[]");
    if (d.payload == "broken") return api::Done("", "<html>");
    return api::Failed("", "no app named " + d.payload);
  });
  Ran empty = Run({"app", "history", "empty"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "empty has no history yet\n");
  Ran broken = Run({"app", "history", "broken"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_THAT(broken.err,
              ::testing::StartsWith("pelmor app history: the machine's answer did not parse: "));
  Ran refused = Run({"app", "history", "ghost"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "pelmor app history: no app named ghost\n");
}

TEST_F(AppTest, UndoNamesTheTimeItGoesBackToWhenThePointHasOne) {
  ScopedEnv tz("TZ", "UTC");
  Door().Script("app-restore", [](const api::Directive& d) {
    if (d.payload == "garbage") return api::Failed("", "no such point");
    return api::Done("", "mealie is back at 1.8");
  });
  // The time is read from the end of the name: 20261220T120509Z becomes 2026-12-20 12:05:09.
  // `garbage` carries none, so that line is left out, yet the word still goes to the agent, which
  // decides whether the point exists.
  const std::string point = "/var/lib/pelmor/data/.snapshots/mealie-start-20261220T120509Z";
  const std::string kept =
      "  what it has now is kept in its history, so you can go back to it\n"
      "  the app stops for it and starts again afterwards\n";
  Ran ran = Run({"app", "undo", point});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, "undoing back to 2026-12-20 12:05:09\n" + kept + "mealie is back at 1.8\n");
  Ran garbage = Run({"app", "undo", "garbage"});
  EXPECT_EQ(garbage.code, 1);
  EXPECT_EQ(garbage.out, kept);
  EXPECT_EQ(garbage.err, "pelmor app undo: no such point\n");
  EXPECT_EQ(Door().Received().back().payload, "garbage");
}

TEST_F(AppTest, InstalledAppsAreTheCacheFolderManifests) {
  EXPECT_THAT(installedApps(dir_.Path("missing")), IsEmpty());
  // Written before alpha but listed after it, so the result is sorted. It counts although it holds
  // no manifest: the content is not checked.
  dir_.WriteFile("apps/zeta.json", "not a manifest");
  dir_.WriteFile("apps/alpha.json", "{}");
  dir_.WriteFile("apps/readme.txt", "x");
  // Makes folder.json a directory, which must not count even though its name ends in .json.
  dir_.WriteFile("apps/folder.json/inner", "x");
  EXPECT_THAT(installedApps(dir_.Path("apps")), ElementsAre("alpha", "zeta"));
  EXPECT_EQ(installedLine({}), "");
  EXPECT_EQ(installedLine({"a"}), "a is installed on this machine");
  EXPECT_EQ(installedLine({"a", "b", "c"}), "a, b and c are installed on this machine");
}

}  // namespace
}  // namespace pelmor::cli
