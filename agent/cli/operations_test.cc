/*
 * Runs the backup, config, rescue, handover and open verbs from their command lines against a
 * scripted agent, and checks the exit code, both outputs and the directive that arrives. A test
 * first scripts the door's answer for a directive kind, then gives Check a table whose rows hold
 * label, words, code, out, err, kind and payload. A row with an empty kind expects that nothing
 * was sent. Scripting the same kind again changes the answer from then on, so the refusal tables
 * come after the ones that need success. The last two tests call accountLang and accountUser
 * directly, under environment variables set for the test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/cli/account.h"
#include "agent/cli/operations_test_fixture.h"

namespace pelmor::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Expected on the output whether the agent then accepts or refuses, so the refused row below
// carries it too.
const std::string kBackingUp =
    "backing up now: the newest history point of every app, into the backup folder\n"
    "  a first backup copies everything and can take a while\n";
// Follows the "restoring <app> from backup <id>" line, and is expected even when the agent then
// refuses the restore.
const std::string kRestoreTail =
    "  it goes back to how it was then; what it has now is kept in its history, so you can go "
    "back to it\n  the app stops for it and starts again afterwards\n";
// Goes to the error output with exit 2 when the bare verb's options do not parse, -h included.
const std::string kBackupUsage = "usage: pelmor backup [restore [-at <backup>] <app>]\n";

TEST_F(OperationsTest, Backup) {
  Door().Script("backup-now", api::Done("", "3 apps backed up, 1.2 GB"));
  // Answers by payload, so one script serves both the restore that works (mealie) and the one that
  // is refused (ghost).
  Door().Script("backup-restore", [](const api::Directive& d) {
    if (d.payload.find("ghost") != std::string::npos) return api::Failed("", "no backup of ghost");
    return api::Done("", "mealie is back at the backup of 20 Dec");
  });
  // A command line the verb rejects exits 2 and sends nothing; a refusal by the agent exits 1
  // after the directive went out. Without -at the payload's snapshot is the word "latest"; with
  // "-at 4f1e2a" it is that id, unchanged.
  Check({
      {"now", {"backup"}, 0, kBackingUp + "3 apps backed up, 1.2 GB\n", "", "backup-now", ""},
      {"-sock is not an option of the bare backup",
       {"backup", "-sock", "x"},
       2,
       "",
       kBackupUsage,
       "",
       ""},
      {"-h", {"backup", "-h"}, 2, "", kBackupUsage, "", ""},
      {"restore latest",
       {"backup", "restore", "mealie"},
       0,
       "restoring mealie from backup latest\n" + kRestoreTail +
           "mealie is back at the backup of 20 Dec\n",
       "",
       "backup-restore",
       R"({"app":"mealie","snapshot":"latest"})"},
      {"restore -at",
       {"backup", "restore", "-at", "4f1e2a", "ghost"},
       1,
       "restoring ghost from backup 4f1e2a\n" + kRestoreTail,
       "pelmor backup restore: no backup of ghost\n",
       "backup-restore",
       R"({"app":"ghost","snapshot":"4f1e2a"})"},
      {"restore two",
       {"backup", "restore", "a", "b"},
       2,
       "",
       "pelmor backup restore: want exactly one app name\n",
       "",
       ""},
  });
  // Takes the place of the successful answer above, so it has to stay after the table whose first
  // row needs that answer.
  Door().Script("backup-now", api::Failed("", "no backup folder is set"));
  Check({{"now refused",
          {"backup"},
          1,
          kBackingUp,
          "pelmor backup: no backup folder is set\n",
          "backup-now",
          ""}});
}

// The bare backup refuses -sock, so ADMIN_SOCK is how this test points it at another agent. A
// second door on its own socket shows which one was reached.
TEST_F(OperationsTest, BackupWithoutWordsUsesAdminSock) {
  testing::ScriptedDoor other(dir_.Path("other.sock"));
  other.Script("backup-now", api::Done("", "done elsewhere"));
  ScopedEnv env("ADMIN_SOCK", other.path());
  Ran ran = Run({"backup"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, kBackingUp + "done elsewhere\n");
  // Checks the directive at the second door itself, besides the text it answered with.
  EXPECT_THAT(other.Kinds(), ElementsAre("backup-now"));
}

TEST_F(OperationsTest, Config) {
  // One usage text answers both a missing value ("config set vip") and a word other than set
  // ("config get vip x").
  const std::string usage =
      "usage: pelmor config set vip <address>[/prefix]|dhcp\n"
      "       pelmor config set backup-dir <folder>|\"\"     (\"\" turns the nightly backup "
      "off)\n";
  Door().Script("config-set", [](const api::Directive& d) {
    if (d.payload.find("10.0.0.5") != std::string::npos) {
      return api::Failed("", "10.0.0.5 is inside the router's DHCP range");
    }
    return api::Done("", "recorded and applied");
  });
  // Setting vip announces the VM restart before the result, so that line also stands above a
  // refusal. Setting backup-dir prints just the agent's answer. An empty string given as the value
  // is a real value and is sent as "", while leaving the value out is a usage error.
  Check({
      {"vip",
       {"config", "set", "vip", "192.168.1.40/24"},
       0,
       "setting vip to 192.168.1.40/24 (the VM restarts to apply it)\nrecorded and applied\n",
       "",
       "config-set",
       R"({"key":"vip","value":"192.168.1.40/24"})"},
      {"vip refused",
       {"config", "set", "vip", "10.0.0.5"},
       1,
       "setting vip to 10.0.0.5 (the VM restarts to apply it)\n",
       "not changed: 10.0.0.5 is inside the router's DHCP range\n",
       "config-set",
       R"({"key":"vip","value":"10.0.0.5"})"},
      {"an empty value turns the backup off",
       {"config", "set", "backup-dir", ""},
       0,
       "recorded and applied\n",
       "",
       "config-set",
       R"({"key":"backup-dir","value":""})"},
      {"two words", {"config", "set", "vip"}, 2, "", usage, "", ""},
      {"not set", {"config", "get", "vip", "x"}, 2, "", usage, "", ""},
  });
}

// Only this first line of the warning is matched word for word; of the rest, the test asks no more
// than that it names -yes.
const std::string kRescueWarningHead =
    "pelmor rescue: this discards pelmor's own system disk and rebuilds it\n";

TEST_F(OperationsTest, RescueWithoutYesContactsNothing) {
  // The answer has no detail, so the "rebuilt and re-converged" line expected below is the verb's
  // own text.
  Door().Script("rescue", api::Done(""));
  Ran warned = Run({"rescue"});
  EXPECT_EQ(warned.code, 2);
  EXPECT_THAT(warned.err, StartsWith(kRescueWarningHead));
  EXPECT_THAT(warned.err, ::testing::HasSubstr("-yes"));
  // A stray word is refused with exit 2 even when -yes is given, and nothing is sent.
  Check({
      {"words", {"rescue", "-yes", "now"}, 2, "", "pelmor rescue: takes no arguments\n", "", ""},
      {"yes",
       {"rescue", "-yes"},
       0,
       "rebuilding pelmor from its backing image (the data disk is not touched)\nrebuilt and "
       "re-converged\n",
       "",
       "rescue",
       ""},
  });
  // After a failure the announcement is still on the output, and the agent's detail follows
  // "rescue failed: " on the error output.
  Door().Script("rescue", api::Failed("", "the VM is not running"));
  Check({{"failed",
          {"rescue", "-yes"},
          1,
          "rebuilding pelmor from its backing image (the data disk is not touched)\n",
          "rescue failed: the VM is not running\n",
          "rescue",
          ""}});
}

TEST_F(OperationsTest, HandoverSwitches) {
  // With an empty detail the closing lines, "handed over" and "released", must come from the verb.
  Door().Script("handover", api::Done(""));
  const std::string handing =
      "handing this machine's work to the other machine (the address moves with it; "
      "connections drop)\n";
  const std::string handed =
      "handed over — check which machine took it (`pelmor doctor` on each)\n";
  // The payload here is a bare word rather than JSON: empty for a plain handover, else
  // "keep-masked" or "unmask". -unmask also changes both printed lines. Giving both switches is
  // refused before anything is sent.
  Check({
      {"plain", {"handover"}, 0, handing + handed, "", "handover", ""},
      {"keep masked",
       {"handover", "-keep-masked"},
       0,
       handing + handed,
       "",
       "handover",
       "keep-masked"},
      {"unmask",
       {"handover", "-unmask"},
       0,
       "releasing this machine to hold the resource again\nreleased\n",
       "",
       "handover",
       "unmask"},
      {"both",
       {"handover", "-unmask", "-keep-masked"},
       2,
       "",
       "pelmor handover: -keep-masked and -unmask are opposites\n",
       "",
       ""},
      {"words", {"handover", "now"}, 2, "", "pelmor handover: takes no arguments\n", "", ""},
  });
  // The handing line is expected even though the handover fails; the "handed over" line is not.
  Door().Script("handover", api::Failed("", "this machine holds no peer"));
  Check({{"failed",
          {"handover"},
          1,
          handing,
          "handover failed: this machine holds no peer\n",
          "handover",
          ""}});
}

TEST_F(OperationsTest, OpenSendsTheAccountAndPrintsTheLinks) {
  // These three make the payload predictable on any machine: without SUDO_USER the user name falls
  // to USER, a name with no account has no full name, and an unset LANG gives "en".
  ScopedEnv sudo("SUDO_USER", std::nullopt);
  ScopedEnv user("USER", "nobody-here-at-all");
  ScopedEnv lang("LANG", std::nullopt);
  // The detail carries one link per line; the verb indents each by two spaces and puts blank lines
  // around them.
  Door().Script("dashboard",
                api::Done("", "https://pelmor.local/hop?c=1\nhttps://10.0.0.2/hop?c=1"));
  const std::string links =
      "open this in a browser within 10m0s (it works once):\n\n"
      "  https://pelmor.local/hop?c=1\n  https://10.0.0.2/hop?c=1\n\n";
  // The payload is compared as text, so the order of its keys is part of what is checked.
  Check({{"no apps",
          {"open"},
          0,
          links,
          "",
          "dashboard",
          R"({"language":"en","name":"","username":"nobody-here-at-all"})"}});
  // The files hold only "{}", so the app names printed below come from the file names. They are
  // written mealie first but expected as "immich and mealie", in sorted order.
  dir_.WriteFile("state/apps/mealie.json", "{}");
  dir_.WriteFile("state/apps/immich.json", "{}");
  // Each option wins over the environment set above: the payload has ada and fi, not
  // nobody-here-at-all and en.
  Check({
      {"two apps, options",
       {"open", "-name", "Ada", "-user", "ada", "-lang", "fi"},
       0,
       "immich and mealie are installed on this machine.\n\n" + links,
       "",
       "dashboard",
       R"({"language":"fi","name":"Ada","username":"ada"})"},
      {"words", {"open", "now"}, 2, "", "pelmor open: takes no arguments\n", "", ""},
  });
  // On a refusal the output stays empty, without even the sentence about installed apps, though
  // both app files are still there.
  Door().Script("dashboard", api::Failed("", "the dashboard is not up yet"));
  Check({{"refused",
          {"open"},
          1,
          "",
          "pelmor: failed: the dashboard is not up yet\n",
          "dashboard",
          R"({"language":"en","name":"","username":"nobody-here-at-all"})"}});
}

TEST_F(OperationsTest, AccountLanguageFromLang) {
  // The two letters before "_" or "." are expected in lower case: de_DE.UTF-8 gives de, and FR
  // gives fr. A first part of another length falls back to en, as with C, x_YZ and eng, and so
  // does a LANG that is empty or unset (nullopt).
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"de_DE.UTF-8", "de"}, {"C.UTF-8", "en"}, {"EN", "en"},    {"FR", "fr"},
      {std::nullopt, "en"},  {"", "en"},        {"pt_BR", "pt"}, {"x_YZ", "en"},
      {"eng", "en"},         {"C", "en"},
  };
  for (const auto& [value, want] : cases) {
    ScopedEnv lang("LANG", value);
    EXPECT_EQ(accountLang(), want) << value.value_or("(unset)");
  }
}

// The order checked is SUDO_USER, then USER, then USERNAME. Under sudo USER may say root, while
// SUDO_USER still names the person who ran the command.
TEST_F(OperationsTest, AccountUserPrefersSudoUser) {
  ScopedEnv sudo("SUDO_USER", "ada");
  ScopedEnv user("USER", "root");
  EXPECT_EQ(accountUser(), "ada");
  // Set but empty counts as absent, so USER is asked next.
  ScopedEnv no_sudo("SUDO_USER", "");
  EXPECT_EQ(accountUser(), "root");
  // With neither of the first two left, USERNAME, the variable Windows sets, decides.
  ScopedEnv no_user("USER", std::nullopt);
  ScopedEnv username("USERNAME", "win");
  EXPECT_EQ(accountUser(), "win");
}

}  // namespace
}  // namespace pelmor::cli
