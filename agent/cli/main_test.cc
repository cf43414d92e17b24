/*
 * Drives the dispatcher through the fixture's Run and checks the exit code and both streams for
 * help, the listing, unknown words and a missing node. The tests that need an agent call Door(),
 * which answers directives from a script and records what it received; without that call nothing
 * listens on the socket. Some tests change the state or the environment first, and the command
 * reads both when it runs. The `directive` verb stands in for the verbs that talk to the agent, as
 * it prints the outcome almost as it came.
 */
#include "agent/cli/main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "agent/cli/cli_test_fixture.h"
#include "agent/cli/commands.h"
#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Taken from usage() itself, so comparing with it shows which stream the listing went to, not that
// its wording is right. The wording is checked separately against literal text.
std::string Listing() {
  std::ostringstream out;
  usage(out);
  return out.str();
}

// The rows of one group as the listing shows them: the first word of each row line.
std::vector<std::string> GroupRows(const std::string& listing, const std::string& group) {
  // Collecting starts after the line equal to `group` and stops at the first empty line, which is
  // how usage() separates the groups. Should the heading be missing, the result is empty.
  std::vector<std::string> names;
  bool in = false;
  for (const std::string& line : base::Split(listing, "\n")) {
    if (line == group) {
      in = true;
      continue;
    }
    if (!in) continue;
    if (line.empty()) break;
    // Rows begin with two blanks, so without the trim the first piece of the split would be empty.
    names.push_back(base::Split(std::string(base::TrimSpace(line)), " ")[0]);
  }
  return names;
}

using MainTest = CliTest;

TEST_F(MainTest, NoWordsAndEveryHelpWordPrintTheListingOnTheOutput) {
  // The first element spells out its type because the bare braces after it give the compiler
  // nothing to deduce the list's type from.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{}, {"-h"}, {"--help"}, {"help"}}) {
    Ran ran = Run(words);
    EXPECT_EQ(ran.code, 0) << base::Join(words, " ");
    EXPECT_EQ(ran.out, Listing());
    EXPECT_THAT(ran.err, IsEmpty());
  }
}

TEST_F(MainTest, TheListingHasFiveEverydayAndEightRepairRowsAndNoUnlistedOne) {
  const std::string listing = Listing();
  EXPECT_THAT(listing, StartsWith("pelmor — administer the machine this command runs on.\n\n"
                                  "Usage: pelmor <command> [options]\n\nEveryday\n"));
  EXPECT_THAT(GroupRows(listing, "Everyday"),
              ElementsAre("alerts", "logs", "doctor", "app", "open"));
  EXPECT_THAT(
      GroupRows(listing, "Repair and maintenance"),
      ElementsAre("backup", "config", "version", "rescue", "update", "stop", "start", "uninstall"));
  // The two leading blanks tie each name to the start of a row; a bare "run" could also match
  // ordinary prose in the listing.
  for (const char* unlisted : {"  handover", "  directive", "  run "}) {
    EXPECT_THAT(listing, Not(HasSubstr(unlisted)));
  }
  // Names that fill the 28 columns are followed by a single blank.
  for (const char* line :
       {"  app install|uninstall|history|undo install, update or uninstall an app",
        "  backup [restore [-at <backup>] <app>] back up now",
        "  config set vip <address>[/prefix]|dhcp change a setting",
        "  uninstall -yes [-delete-data] remove pelmor",
        "\n  alerts                       what is wrong right now",
        "\n\n  help [command]               this message, or one command's options\n\n"}) {
    EXPECT_THAT(listing, HasSubstr(line));
  }
  EXPECT_THAT(listing, HasSubstr(state().admin_sock));
}

TEST_F(MainTest, HelpOnAVerbPrintsItsNameSynopsisDetailAndOptions) {
  struct Case {
    std::string verb;
    std::string head;
    std::string options;  // "" when help shows no options
  };
  // `uninstall` and `run` have no function in the table, so their help ends before "Options:". The
  // heads are only prefixes, which leaves the rest of the detail text free to change.
  const std::vector<Case> cases = {
      {"app",
       "pelmor app install|uninstall|history|undo\n\ninstall, update or uninstall an app, look at "
       "its history, or undo changes\n\ninstall <name>: ",
       "\nOptions:\nUsage of pelmor app install:\n  -sock string\n"},
      {"handover", "pelmor handover\n\nhand this machine's work to the other machine",
       "\nOptions:\nUsage of pelmor handover:\n  -keep-masked\n"},
      {"update", "pelmor update [-vm]\n\nupdate pelmor's own software",
       "\nOptions:\nUsage: pelmor update [-vm] [options]\n\nOptions:\n  -base string\n"},
      {"uninstall", "pelmor uninstall -yes [-delete-data]\n\nremove pelmor from this machine", ""},
      {"run", "pelmor run\n\nrun the agent itself — the service manager does this for you\n\n", ""},
      {"directive", "pelmor directive <kind> [payload]\n\nsubmit a directive to the local agent",
       "\nOptions:\nUsage of pelmor directive:\n"},
      {"alerts", "pelmor alerts\n\n", "\nOptions:\nUsage of pelmor alerts:\n  -n int\n"},
  };
  for (const Case& c : cases) {
    Ran ran = Run({"help", c.verb});
    EXPECT_EQ(ran.code, 0) << c.verb;
    EXPECT_THAT(ran.out, StartsWith(c.head)) << c.verb;
    // An empty expectation needs its own branch: HasSubstr("") matches any text and would prove
    // nothing.
    if (c.options.empty()) {
      EXPECT_THAT(ran.out, Not(HasSubstr("Options:"))) << c.verb;
    } else {
      EXPECT_THAT(ran.out, HasSubstr(c.options)) << c.verb;
    }
    EXPECT_THAT(ran.err, IsEmpty()) << c.verb;
  }
}

TEST_F(MainTest, HelpOnEveryRowOpensNoConnection) {
  // Called before the loop so that an agent is there to be reached. Help runs each verb's own
  // function, and a probe that got past the option parsing could submit a directive, which
  // Received() would then show.
  Door();
  for (const command& row : commands()) {
    EXPECT_EQ(Run({"help", std::string(row.name)}).code, 0) << row.name;
  }
  EXPECT_THAT(Door().Received(), IsEmpty());
}

TEST_F(MainTest, UnknownWordsPrintTheComplaintAndTheListingOnTheErrorOutput) {
  struct Case {
    std::vector<std::string> words;
    std::string complaint;
  };
  // `uninstall` and `run` are in the table but have no function, so they count as unknown when
  // typed. `debug` is the reverse: it runs but has no row, so help does not find it. Names are
  // printed quoted, which makes the empty word visible and turns a tab into \t.
  const std::vector<Case> cases = {
      {{"bogus"}, "pelmor: unknown command \"bogus\"\n\n"},
      {{""}, "pelmor: unknown command \"\"\n\n"},
      {{"uninstall", "-yes"}, "pelmor: unknown command \"uninstall\"\n\n"},
      {{"run"}, "pelmor: unknown command \"run\"\n\n"},
      {{"status"}, "pelmor: unknown command \"status\"\n\n"},
      {{"help", "debug"}, "pelmor help: unknown command \"debug\"\n\n"},
      {{"help", "tab\there"}, "pelmor help: unknown command \"tab\\there\"\n\n"},
  };
  for (const Case& c : cases) {
    Ran ran = Run(c.words);
    EXPECT_EQ(ran.code, 2) << c.complaint;
    EXPECT_EQ(ran.err, c.complaint + Listing());
    EXPECT_THAT(ran.out, IsEmpty());
  }
}

TEST_F(MainTest, EveryVerbOnANodeSaysWhenNoNodeIsAtItsFolder) {
  // The path is only named, not created, so the check on the folder fails.
  const std::string missing = dir_.Path("no-such-node");
  EditState([&](State& s) { s.data_folder = missing; });
  // `debug` belongs here although it has no row, since Main makes the same check for it. The
  // message names only the first word: "app", not "app history".
  for (const std::vector<std::string>& words : {std::vector<std::string>{"alerts"},
                                                {"logs"},
                                                {"doctor"},
                                                {"open"},
                                                {"stop"},
                                                {"start"},
                                                {"app", "history", "mealie"},
                                                {"directive", "status"},
                                                {"debug", "shell"}}) {
    Ran ran = Run(words);
    EXPECT_EQ(ran.code, 1) << words[0];
    EXPECT_EQ(ran.err, "pelmor " + words[0] + ": no pelmor node at " + missing +
                           " (PELMOR_DATA_DIR names its data folder)\n")
        << words[0];
    EXPECT_THAT(ran.out, IsEmpty()) << words[0];
  }
  // Options are still explained, and the version needs no node.
  EXPECT_THAT(Run({"alerts", "-h"}).err, Not(HasSubstr("no pelmor node")));
  Ran version = Run({"version"});
  EXPECT_EQ(version.code, 0) << version.err;

  // With a folder that exists the same verb succeeds, which shows that the folder alone caused the
  // refusals above.
  EditState([&](State& s) { s.data_folder = dir_.path(); });
  Ran there = Run({"alerts"});
  EXPECT_EQ(there.code, 0) << there.err;
  EXPECT_THAT(there.out, HasSubstr("nothing has happened yet"));
}

TEST_F(MainTest, DebugIsDispatchedBeforeTheTable) {
  // "-h" after `debug` gets the plain usage line and code 2, not the help of a table row.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"debug"}, {"debug", "console"}, {"debug", "-h"}}) {
    Ran ran = Run(words);
    EXPECT_EQ(ran.code, 2);
    EXPECT_EQ(ran.err, "usage: pelmor debug shell\n");
  }
}

TEST_F(MainTest, AdminSockSetIsEveryDefaultAndEmptyCountsAsUnset) {
  {
    // The block ends this setting before the second ScopedEnv sets the same variable.
    ScopedEnv env("ADMIN_SOCK", "/elsewhere/admin.sock");
    Ran ran = Run({"help", "doctor"});
    EXPECT_THAT(ran.out, HasSubstr("(default \"/elsewhere/admin.sock\")"));
    // The variable also decides where a verb connects, not just what help prints: nothing listens
    // at that path and the error names it.
    Ran down = Run({"directive", "status"});
    EXPECT_THAT(down.err, StartsWith("pelmor: cannot reach the agent at /elsewhere/admin.sock "));
  }
  ScopedEnv empty("ADMIN_SOCK", "");
  // The default is printed quoted, as Go's flag package does (a Windows path's \ doubled).
  EXPECT_THAT(Run({"help", "doctor"}).out,
              HasSubstr("(default " + base::Quote(state().admin_sock) + ")"));
}

TEST_F(MainTest, TheDirectiveVerbPrintsTheStateAndDetail) {
  // Only these three kinds are scripted; another kind such as "frob" gets the failed outcome that
  // the table expects.
  Door().Script("status", api::Done("", R"({"serving":true})"));
  Door().Script("noop", api::Done(""));
  Door().Script("stop", api::DirectiveOutcome{"", "rolled-back", "undone"});
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err;
  };
  // Only the state "done" gives 0. Another state gives 1 but is still printed on the output, while
  // a wrong number of words gives 2 and goes to the error stream. An empty detail leaves out the
  // colon, as "noop" shows.
  const std::vector<Case> cases = {
      {{"directive", "status"}, 0, "done: {\"serving\":true}\n", ""},
      {{"directive", "noop"}, 0, "done\n", ""},
      {{"directive", "frob"}, 1, "failed: unhandled kind frob\n", ""},
      {{"directive", "stop"}, 1, "rolled-back: undone\n", ""},
      {{"directive"}, 2, "", "pelmor directive: want <kind> [payload]\n"},
      {{"directive", "a", "b", "c"}, 2, "", "pelmor directive: want <kind> [payload]\n"},
  };
  for (const Case& c : cases) {
    Ran ran = Run(c.words);
    EXPECT_EQ(ran.code, c.code) << base::Join(c.words, " ");
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
  }
  // The payload goes as typed, no quoting or JSON added.
  Run({"directive", "log", "a \"b\" c"});
  // The list also holds the directives of the cases above, so only the last entry belongs to
  // "log". The assertion ends the test when the list is empty, because back() on an empty vector
  // is undefined.
  std::vector<api::Directive> got = Door().Received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().kind, "log");
  EXPECT_EQ(got.back().payload, "a \"b\" c");
  EXPECT_EQ(got.back().id, "");
}

TEST_F(MainTest, AnAgentThatIsDownIsOneLineNamingTheSocket) {
  // Door() is not called in this test, so the connection fails.
  Ran ran = Run({"directive", "status"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.err, StartsWith("pelmor: cannot reach the agent at " + state().admin_sock +
                                  " (is pelmor-agent running? is this terminal running as "
                                  "administrator?): nothing answers on the admin socket"));
  // One line feed in all: the path, the hints and the underlying reason have to stay on a single
  // line.
  EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1);
}

TEST_F(MainTest, AnOptionThatDoesNotParseIsUsageAndTwo) {
  Ran ran = Run({"directive", "-bogus", "status"});
  EXPECT_EQ(ran.code, 2);
  EXPECT_THAT(ran.err,
              StartsWith("flag provided but not defined: -bogus\nUsage of pelmor directive:"));
  // Asked through the verb itself, -h ends in 2, whereas `help directive` ends in 0.
  EXPECT_EQ(Run({"directive", "-h"}).code, 2);
}

}  // namespace
}  // namespace pelmor::cli
