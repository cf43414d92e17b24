#include <gtest/gtest.h>

#include "base/process.h"
#include "base/program_args.h"
#include "base/win32.h"

namespace pelmor::base {
namespace {

// Characters outside the ANSI code page arrive whole: ProcessWindowsTest's helper child reads
// its arguments through ProgramArguments.
TEST(ProgramArgumentsWindowsTest, ComeFromTheUtf16CommandLine) {
  std::vector<std::string> args = ProgramArguments(0, nullptr);
  ASSERT_FALSE(args.empty());
  EXPECT_TRUE(args[0].ends_with("pelmor_base_tests.exe") || args[0].ends_with("pelmor_base_tests"))
      << args[0];
}

}  // namespace
}  // namespace pelmor::base
