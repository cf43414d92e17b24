#include "base/windows_command_line.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmor::base {
namespace {

// Arguments after the first as Go's syscall.EscapeArg writes them (Go 1.19, run on these
// inputs): the rules of CommandLineToArgvW.
TEST(WindowsCommandLineTest, ArgumentsEscapeAsGo) {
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
    EXPECT_EQ(WindowsCommandLine({"p", c.arg}), "p " + c.want) << c.arg;
  }
}

TEST(WindowsCommandLineTest, ProgramNameQuotedOnlyForBlanksAndControls) {
  EXPECT_EQ(WindowsCommandLine({"C:\\qemu\\qemu.exe", "-m", "1"}), "C:\\qemu\\qemu.exe -m 1");
  EXPECT_EQ(WindowsCommandLine({"C:\\Program Files\\q\\qemu.exe"}),
            "\"C:\\Program Files\\q\\qemu.exe\"");
  // Backslashes of the program name are never escaped, even at the end inside quotes.
  EXPECT_EQ(WindowsCommandLine({"C:\\a b\\"}), "\"C:\\a b\\\"");
  EXPECT_EQ(WindowsCommandLine({"a\tb"}), "\"a\tb\"");
  EXPECT_EQ(WindowsCommandLine({"q", "", "x y"}), "q \"\" \"x y\"");
}

}  // namespace
}  // namespace pelmor::base
