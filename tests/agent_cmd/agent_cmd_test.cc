// pelmor-agent run as a child: what each command line prints and exits with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/host/alerts/alert_store.h"
#include "agent/host/network/bridge_record.h"
#include "base/process.h"
#include "base/rfc3339.h"
#include "base/strings.h"
#include "testing/temp_dir.h"

namespace pelmor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kFetchUpdate[] =
    "this machine's update scripts predate the release it was offered; reinstall pelmor to keep "
    "updating\n";

base::RunResult Agent(std::vector<std::string> args, const std::string& data_dir) {
  args.insert(args.begin(), PELMOR_AGENT_BINARY);
  base::RunOptions options;
  options.output = base::OutputMode::kSeparate;
  // Never the maker's channel: a closed port on loopback.
  options.env = {{"PELMOR_DATA_DIR", data_dir}, {"PELMOR_CHANNEL_URL", "http://127.0.0.1:1/"}};
  return base::Run(base::Context::Background(), args, options);
}

// Every other first word is the command line's: the listing on request, a complaint and the
// listing for a word it does not know, and its verbs over this data folder.
TEST(AgentCommandLineTest, TheOtherWordsAreTheCommandLines) {
  testing::TempDir dir;
  const std::string head = "pelmor — administer the machine this command runs on.\n";
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{}, {"-h"}, {"--help"}, {"help"}}) {
    base::RunResult ran = Agent(words, dir.path());
    EXPECT_EQ(ran.exit.code, 0) << base::Join(words, " ");
    EXPECT_THAT(ran.output, StartsWith(head));
    EXPECT_THAT(ran.output, HasSubstr("\n  " + dir.Path("run/admin.sock") + "\n"));
    EXPECT_EQ(ran.error_output, "");
  }
  base::RunResult status = Agent({"status"}, dir.path());
  EXPECT_EQ(status.exit.code, 2);
  EXPECT_THAT(status.error_output, StartsWith("pelmor: unknown command \"status\"\n\n" + head));
  base::RunResult version = Agent({"version"}, dir.path());
  EXPECT_EQ(version.exit.code, 0);
  EXPECT_THAT(version.output, StartsWith("pelmor "));
  EXPECT_THAT(version.output,
              HasSubstr("\nvm     unknown (open " + dir.Path("state/guest-release.json") +
                        ": no such file or directory)\n"));
  base::RunResult down = Agent({"directive", "status"}, dir.path());
  EXPECT_EQ(down.exit.code, 1);
  EXPECT_THAT(down.error_output,
              StartsWith("pelmor: cannot reach the agent at " + dir.Path("run/admin.sock")));
  EXPECT_EQ(Agent({"debug"}, dir.path()).error_output, "usage: pelmor debug shell\n");
}

TEST(AgentCommandLineTest, EachFormExitsAndPrintsAsItShould) {
  testing::TempDir dir;
  const std::string no_monitor = dir.Path("run/qmp/guest.sock");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // exactly
    std::function<void(const std::string&)> err;
  };
  auto exactly = [](std::string want) {
    return [want](const std::string& got) { EXPECT_EQ(got, want); };
  };
  auto ends = [](std::string want) {
    return [want](const std::string& got) { EXPECT_TRUE(got.ends_with(want)) << got; };
  };
  const std::string cleanly = "guest-shutdown: the guest powered off cleanly\n";
  const std::vector<Case> cases = {
      // install and uninstall: their flags' grammar, and the uninstall's question in a terminal.
      {{"install", "extra"}, 2, "", exactly("pelmor install: takes no arguments\n")},
      {{"uninstall", "-bogus"},
       2,
       "",
       [](const std::string& got) {
         EXPECT_THAT(got, StartsWith("flag provided but not defined: -bogus\n"));
       }},
      {{"uninstall"},
       2,
       "",
       [](const std::string& got) {
         EXPECT_THAT(got, HasSubstr("Your DATA IS KEPT: "));
         EXPECT_THAT(got, HasSubstr("Re-run with -yes to go ahead.\n"));
       }},
      // The internal commands' own usage.
      {{"-help"},
       0,
       "",
       [](const std::string& got) {
         EXPECT_THAT(got, StartsWith("Usage of pelmor-agent:\n"));
         EXPECT_THAT(got, HasSubstr("  -fetch-update string\n    \tthe update verb of an install "
                                    "that predates --update: refused, naming the reinstall\n"));
         EXPECT_THAT(got, HasSubstr("  -guest-shutdown string\n"));
         EXPECT_THAT(got, HasSubstr("  -warden\n    \twatch the agent's beat"));
       }},
      {{"-nope"},
       2,
       "",
       [](const std::string& got) {
         EXPECT_THAT(got, StartsWith("flag provided but not defined: -nope\nUsage of "
                                     "pelmor-agent:\n"));
       }},
      // No row: an empty text flag is no flag at all.
      {{"-guest-shutdown", ""},
       2,
       "",
       exactly("pelmor: no internal helper named in \"-guest-shutdown \" (did you mean `pelmor "
               "run`?)\n")},
      {{"-update", ""},
       2,
       "",
       exactly("pelmor: no internal helper named in \"-update \" (did you mean `pelmor run`?)\n")},
      {{"-warden=false", "extra words"},
       2,
       "",
       exactly("pelmor: no internal helper named in \"-warden=false extra words\" (did you mean "
               "`pelmor run`?)\n")},
      {{"-fetch-update", "stable"}, 1, kFetchUpdate, exactly("")},
      // The table's order decides: the update verb before the power-off before the warden.
      {{"-warden", "-fetch-update", "x"}, 1, kFetchUpdate, exactly("")},
      {{"--warden", "--guest-shutdown=" + no_monitor}, 0, "", ends(cleanly)},
      // No monitor answers on the socket: nothing runs, so the guest is off.
      {{"-guest-shutdown", no_monitor}, 0, "", ends(cleanly)},
      {{"-warden"}, 2, "", exactly("pelmor: -warden runs only as the pelmor-warden service\n")},
      {{"run", "-x"},
       2,
       "",
       [](const std::string& got) {
         EXPECT_THAT(got, StartsWith("flag provided but not defined: -x\nUsage of pelmor run:\n"));
       }},
      {{"run", "-h"}, 0, "", exactly("Usage of pelmor run:\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    base::RunResult r = Agent(c.args, dir.Path("data"));
    EXPECT_EQ(r.exit.code, c.code);
    EXPECT_EQ(r.output, c.out);
    c.err(r.error_output);
  }
}

// The update row comes before the warden's: with both, the update runs (and, with no channel to
// reach, fails with its error on standard output), the warden never.
TEST(AgentCommandLineTest, TheUpdateRunsBeforeTheWarden) {
  testing::TempDir dir;
  base::RunResult r = Agent({"-update", "stable", "-warden"}, dir.Path("data"));
  EXPECT_EQ(r.exit.code, 1) << r.output << r.error_output;
  EXPECT_THAT(r.error_output, HasSubstr("update: "));
  EXPECT_THAT(r.error_output, Not(HasSubstr("-warden runs only")));
  EXPECT_FALSE(base::TrimSpace(r.output).empty());
}

// `run` with words after it starts the daemon; with a bridge that still owes its restart, the
// gate refuses before readiness and before the admin socket: exit 0, the critical alert open.
TEST(AgentCommandLineTest, RunRefusedByTheRestartGateEndsCleanlyBeforeAnythingStarts) {
  testing::TempDir dir;
  const std::string data = dir.Path("data");
  host::BridgeRecord record;
  record.guid = "{G}";
  // Built after this machine's boot: no cold boot since.
  record.built = *base::ParseRFC3339WithOffset("2099-01-01T00:00:00Z");
  ASSERT_TRUE(host::WriteBridgeRecord(dir.Path("data/state/bridge.json"), record));

  base::RunResult r = Agent({"run", "a", "b"}, data);
  EXPECT_EQ(r.exit.code, 0) << r.error_output;
  EXPECT_THAT(r.error_output,
              HasSubstr(" network: refused: Windows has not restarted since pelmor was installed: "
                        "restart it (Restart, not Shut down) to finish the install\n"));
  EXPECT_THAT(r.error_output, Not(HasSubstr("host agent: ")));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("data/run/admin.sock")));
  auto alerts = host::ReadAlerts(dir.Path("data/state/alerts.json"));
  ASSERT_TRUE(alerts) << alerts.error().message();
  ASSERT_EQ(alerts->size(), 1u);
  EXPECT_EQ((*alerts)[0].key, "install-restart");
  EXPECT_EQ((*alerts)[0].kind, "open");
  EXPECT_EQ((*alerts)[0].severity, "critical");
  // The record still owes it.
  EXPECT_FALSE(host::ReadBridgeRecord(dir.Path("data/state/bridge.json"))->record.restarted);
}

}  // namespace
}  // namespace pelmor
