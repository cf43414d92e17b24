#include "agent/platform/transient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pelmor::platform::internal {
namespace {

using ::testing::ElementsAre;

constexpr std::string_view kNeedsUnit =
    "platform: a transient unit needs --unit= and a command after --";

TEST(ParseTransient, ReadsUnitLogAndCommand) {
  auto t = parseTransient({"--unit=pelmor-guest.service", "--collect", "-p", "Restart=no", "-p",
                           "StandardOutput=append:/log/a", "-p", "StandardError=append:/log/b",
                           "--", "qemu", "-m", "1024"});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->unit, "pelmor-guest.service");
  EXPECT_EQ(t->log, "/log/b");
  EXPECT_THAT(t->exec, ElementsAre("qemu", "-m", "1024"));
}

TEST(ParseTransient, Cases) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string unit, log;
    std::vector<std::string> exec;
  } cases[] = {
      {{"--unit=", "--", "cmd"}, false, "", "", {}},
      {{"--unit=u"}, false, "", "", {}},
      {{"--unit=u", "--"}, false, "", "", {}},
      {{"--unit", "u", "--", "cmd"}, false, "", "", {}},
      // A later --unit= wins.
      {{"--unit=a", "--unit=b", "--", "cmd"}, true, "b", "", {"cmd"}},
      // Not an append: path leaves the log empty.
      {{"--unit=u", "-p", "StandardOutput=file:/x", "--", "cmd"}, true, "u", "", {"cmd"}},
      // A "-p" at the end is ignored.
      {{"--unit=u", "--", "cmd", "-p"}, true, "u", "", {"cmd", "-p"}},
      {{"--unit=u", "-p"}, false, "", "", {}},
      // "-p" consumes "--", which then does not start the command.
      {{"--unit=u", "-p", "--", "cmd"}, false, "", "", {}},
      {{"--unit=u", "-p", "ExecStop=/a --guest-shutdown=/q", "--", "c", "--", "d"},
       true,
       "u",
       "",
       {"c", "--", "d"}},
  };
  for (const Case& c : cases) {
    auto t = parseTransient(c.args);
    ASSERT_EQ(t.has_value(), c.ok) << ::testing::PrintToString(c.args);
    if (!c.ok) {
      EXPECT_EQ(t.error().message(), kNeedsUnit);
      continue;
    }
    EXPECT_EQ(t->unit, c.unit);
    EXPECT_EQ(t->log, c.log);
    EXPECT_EQ(t->exec, c.exec);
  }
}

// Arguments after the first as Go's syscall.EscapeArg writes them (Go 1.19, run on these
// inputs): the rules of CommandLineToArgvW.
TEST(WindowsCommandLine, ArgumentsEscapeAsGo) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"", "\"\""},
      {"a", "a"},
      {"a b", "\"a b\""},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\b"},
      {"a\\\"b", "a\\\\\\\"b"},
      {"a b\\", "\"a b\\\\\""},
      {"a\\\\ b\\\\", "\"a\\\\ b\\\\\\\\\""},
      {"\"", "\\\""},
      {"\\", "\\"},
      {"a\tb", "\"a\tb\""},
      {"C:\\Program Files\\x\\", "\"C:\\Program Files\\x\\\\\""},
      {"x=1,y", "x=1,y"},
      {"\\\\server\\share\\", "\\\\server\\share\\"},
      {"say \"hi\" \\\"", "\"say \\\"hi\\\" \\\\\\\"\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windowsCommandLine({"p", c.arg}), "p " + c.want) << c.arg;
  }
}

TEST(WindowsCommandLine, ProgramNameQuotedOnlyForBlanksAndControls) {
  EXPECT_EQ(windowsCommandLine({"C:\\qemu\\qemu.exe", "-m", "1"}), "C:\\qemu\\qemu.exe -m 1");
  EXPECT_EQ(windowsCommandLine({"C:\\Program Files\\q\\qemu.exe"}),
            "\"C:\\Program Files\\q\\qemu.exe\"");
  // Backslashes of the program name are never escaped, even at the end inside quotes.
  EXPECT_EQ(windowsCommandLine({"C:\\a b\\"}), "\"C:\\a b\\\"");
  EXPECT_EQ(windowsCommandLine({"a\tb"}), "\"a\tb\"");
  EXPECT_EQ(windowsCommandLine({"q", "", "x y"}), "q \"\" \"x y\"");
}

}  // namespace
}  // namespace pelmor::platform::internal
