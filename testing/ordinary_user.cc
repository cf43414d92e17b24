/*
 * Runs the current googletest test a second time in a child process under another user, and turns
 * the child's exit status and printed summary into one check in the parent.
 */
#include "testing/ordinary_user.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "testing/peer.h"

namespace pelmor::testing {

void RerunAsOrdinaryUser() {
  if (!base::LookPath("setpriv")) PELMOR_SKIP_WITHOUT_PEER("setpriv (util-linux) is missing");
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  ASSERT_NE(test, nullptr) << "RerunAsOrdinaryUser outside a test";
  // The full name, such as Suite.Test, becomes the child's filter, so that it runs this test and
  // no other.
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  std::error_code ec;
  // Resolved here in the parent, because once setpriv has started the same link would name setpriv
  // and not the test binary.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << "readlink /proc/self/exe: " << ec.message();

  base::RunOptions options;
  // Root's temporary folder may be closed to nobody.
  options.env = {{"TMPDIR", "/tmp"}};
  // A child that hangs is given up after two minutes.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
  base::RunResult child = base::Run(ctx,
                                    {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                     "--clear-groups", self.string(), "--gtest_filter=" + name},
                                    options);
  cancel();
  // Exit status 0 with no test run (a filter that matched nothing) or a skip is no pass.
  EXPECT_TRUE(child.ok() && child.output.find("[  PASSED  ] 1 test.") != std::string::npos)
      << name << " as nobody: " << base::MessageOf(child.status) << "\n"
      << child.output;
}

}  // namespace pelmor::testing
