/*
 * Runs `logs` through the fixture's Run against files written under its folder, and mostly
 * compares the whole printed text, so headings, line prefixes and the order host, qemu, guest are
 * all fixed here. The splitting and filtering of lines is tried on its own first, by calling
 * matchingLines directly. The later tests cover cutting, surfaces that are missing or empty, and
 * which console file is chosen. Each table reuses one folder for its cases, so a case that needs
 * different files has to put them in place before it runs the command.
 */
#include "agent/cli/logs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/cli/cli_test_fixture.h"

namespace pelmor::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class LogsTest : public CliTest {
 protected:
  // Goes through logFile so that the expected headings have the separator of the system the test
  // runs on.
  std::string Log(const char* name) const { return logFile(name); }
  // The heading names the current log alone, even when some of the lines below it come from
  // pelmor-agent.log.1.
  std::string Heads(bool since = false) const {
    const std::string note = since ? " (-since not applied: a file has no journal to ask)" : "";
    return "── host (file: " + Log("pelmor-agent.log") + note + ")\n";
  }
};

TEST_F(LogsTest, MatchingLinesSplitAndFilter) {
  struct Case {
    std::string text, filter;
    std::vector<std::string> want;
  };
  // Only trailing line feeds are dropped before the split: "\n\n" becomes "" and gives no line,
  // while "\nx\n" becomes "\nx" and keeps its empty first line. "xx three" holds the filter twice
  // but is wanted once. The filter "a\nb" is found in the text as a whole, yet it spans two lines,
  // so no line contains it.
  const std::vector<Case> cases = {
      {"", "", {}},
      {"\n\n", "", {}},
      {"a\nb\n\n", "", {"a", "b"}},
      {"a\r\nb", "", {"a\r", "b"}},
      {"\nx\n", "", {"", "x"}},
      {"one x\ntwo\nxx three\nfour", "x", {"one x", "xx three"}},
      {"no match here", "q", {}},
      {"last x", "x", {"last x"}},
      {"a\nb", "a\nb", {}},
      {"Case\ncase", "case", {"case"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> got;
    matchingLines(c.text, c.filter, got);
    // The views in `got` point into c.text, which the table keeps alive; they are copied to
    // strings only for the comparison.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.want)
        << c.text << " / " << c.filter;
  }
}

TEST_F(LogsTest, ThreeSurfacesCutToTheirLastLines) {
  // The older generation comes first in the output, so the host lines read h1 to h4 across the two
  // files.
  dir_.WriteFile("log/pelmor-agent.log.1", "h1\nh2\n");
  dir_.WriteFile("log/pelmor-agent.log", "h3 x\nh4\n");
  dir_.WriteFile("log/pelmor-guest.log", "q1 x\n");
  dir_.WriteFile("log/guest-console.log", "g1\r\ng2 x\n");
  const std::string qemu = "── qemu (file: " + Log("pelmor-guest.log") + ")\n";
  const std::string guest = "── guest (console: " + Log("guest-console.log") + ")\n";
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  // -n counts for each surface separately: with 1, host gives h4, qemu q1 x and guest g2 x. Zero
  // and -3 both leave the lines uncut. Naming -host and -guest together equals naming neither.
  // -since drops no line here and only adds its note to the host and qemu headings.
  const std::vector<Case> cases = {
      {{"logs"},
       Heads() + "host  | h1\nhost  | h2\nhost  | h3 x\nhost  | h4\n" + qemu + "qemu  | q1 x\n" +
           guest + "guest | g1\r\nguest | g2 x\n"},
      {{"logs", "-n", "1"},
       Heads() + "host  | h4\n" + qemu + "qemu  | q1 x\n" + guest + "guest | g2 x\n"},
      {{"logs", "-grep", "x", "-n", "0"},
       Heads() + "host  | h3 x\n" + qemu + "qemu  | q1 x\n" + guest + "guest | g2 x\n"},
      {{"logs", "-host"},
       Heads() + "host  | h1\nhost  | h2\nhost  | h3 x\nhost  | h4\n" + qemu + "qemu  | q1 x\n"},
      {{"logs", "-guest", "-n", "-3"}, guest + "guest | g1\r\nguest | g2 x\n"},
      {{"logs", "-host", "-guest", "-n", "1"},
       Heads() + "host  | h4\n" + qemu + "qemu  | q1 x\n" + guest + "guest | g2 x\n"},
      {{"logs", "-host", "-since", "1h", "-n", "1"},
       Heads(true) + "host  | h4\n── qemu (file: " + Log("pelmor-guest.log") +
           " (-since not applied: a file has no journal to ask))\nqemu  | q1 x\n"},
  };
  for (const Case& c : cases) {
    Ran ran = Run(c.words);
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, c.out) << c.words.back();
    EXPECT_EQ(ran.err, "");
  }
}

TEST_F(LogsTest, AMissingCurrentLogBesideItsOlderGenerationIsUnavailable) {
  dir_.WriteFile("log/pelmor-agent.log.1", "old\n");
  dir_.WriteFile("log/pelmor-guest.log", "");
  dir_.WriteFile("log/guest-console.log", "");
  Ran ran = Run({"logs", "-host"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, Heads() + "   unavailable: open " + Log("pelmor-agent.log") +
                         ": no such file or directory\n── qemu (file: " + Log("pelmor-guest.log") +
                         ")\n\nnothing logged yet — but the host surface could not be read, so "
                         "this is not the whole machine.\n");
}

TEST_F(LogsTest, EmptySurfacesSayNothingLoggedYet) {
  dir_.WriteFile("log/pelmor-agent.log", "");
  // A lone line feed counts as empty, since trailing line feeds are removed before the split.
  dir_.WriteFile("log/pelmor-guest.log", "\n");
  dir_.WriteFile("log/guest-console.log", "");
  Ran ran = Run({"logs"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_THAT(ran.out, ::testing::EndsWith(")\n\nnothing logged yet.\n"));
  Ran filtered = Run({"logs", "-grep", "zzz"});
  EXPECT_THAT(filtered.out, ::testing::EndsWith("\nnothing logged yet.\n"));
}

// No log file is written, so every surface fails. The headings with their reasons still go to the
// output; only the closing complaint goes to the error stream.
TEST_F(LogsTest, NoSurfaceAtAllIsOne) {
  Ran ran = Run({"logs"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err,
            "pelmor: no log surface on this machine could be read (is this terminal running as "
            "administrator?)\n");
  EXPECT_THAT(ran.out, HasSubstr("   unavailable: "));
}

TEST_F(LogsTest, TheConsoleIsTheFlagThenGuestSerialThenTheDefault) {
  dir_.WriteFile("log/guest-console.log", "default\n");
  dir_.WriteFile("elsewhere.log", "configured\n");
  dir_.WriteFile("flag.log", "flagged\n");
  struct Case {
    std::string label;
    std::optional<std::string> config;  // config.env's text, none for no file
    std::vector<std::string> words;
    std::string out;
  };
  const std::string configured = "GUEST_SERIAL=" + dir_.Path("elsewhere.log") + "\n";
  // A key set to nothing differs from an absent key: the first means that there is no capture, the
  // second falls back to the default file.
  const std::string no_capture =
      "── guest (console)\n   unavailable: this machine does not capture the guest console (" +
      state().config_env + " sets GUEST_SERIAL to nothing)\n";
  // In "set", the blanks around key and value are dropped and the first of the two lines wins over
  // /nope. In the long line case the 70 KiB line exceeds the 64 KiB limit, so the valid
  // GUEST_SERIAL after it is not reached and the default file is read.
  const std::vector<Case> cases = {
      {"no config",
       std::nullopt,
       {"logs", "-guest"},
       "── guest (console: " + Log("guest-console.log") + ")\nguest | default\n"},
      {"absent key",
       "# nothing\nOTHER=1\n",
       {"logs", "-guest"},
       "── guest (console: " + Log("guest-console.log") + ")\nguest | default\n"},
      {"set",
       "  GUEST_SERIAL = " + dir_.Path("elsewhere.log") + "  \nGUEST_SERIAL=/nope\n",
       {"logs", "-guest"},
       "── guest (console: " + dir_.Path("elsewhere.log") + ")\nguest | configured\n"},
      {"empty", "GUEST_SERIAL=\n", {"logs", "-guest"}, no_capture},
      {"a long line ends the reading",
       std::string(70 * 1024, 'x') + "\n" + configured,
       {"logs", "-guest"},
       "── guest (console: " + Log("guest-console.log") + ")\nguest | default\n"},
      {"-console over both",
       "GUEST_SERIAL=\n",
       {"logs", "-guest", "-console", dir_.Path("flag.log")},
       "── guest (console: " + dir_.Path("flag.log") + ")\nguest | flagged\n"},
  };
  for (const Case& c : cases) {
    // Each case starts without the previous one's config.env. Removing a file that is not there
    // returns false and does not throw, so the first pass works too.
    std::filesystem::remove(state().config_env);
    if (c.config) dir_.WriteFile("config.env", *c.config);
    Ran ran = Run(c.words);
    EXPECT_EQ(ran.out, c.out) << c.label;
  }
  std::filesystem::remove(state().config_env);
  dir_.WriteFile("config.env", "GUEST_SERIAL=\n");
  EXPECT_EQ(Run({"logs", "-guest"}).code, 1);  // the only surface asked for failed
}

TEST_F(LogsTest, WordsAreUsage) {
  EXPECT_EQ(Run({"logs", "host"}).err, "pelmor logs: takes no arguments\n");
  // A count that is not a number fails while the options are parsed, which is exit code 2 and not
  // 1.
  EXPECT_EQ(Run({"logs", "-n", "x"}).code, 2);
}

}  // namespace
}  // namespace pelmor::cli
