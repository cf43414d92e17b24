// Check reading the check script's answers and the container's failures (the script itself
// against real databases is recorder_check_peer_linux_test.cc).
#include "agent/hass/recorder_check.h"

#include <string>
#include <vector>

#include "agent/hass/test_support.h"
#include "gtest/gtest.h"

namespace pelmor::hass {
namespace {

using testing::FakeExecutor;

// Each case makes the executor return a fixed result and expects Check to fail with exactly the
// given message. The full mode matters: in schema-only mode the reply with just a "detail" would
// pass as clean with schema -1.
TEST(RecorderCheckAnswerTest, ContainerFailuresAndOddAnswers) {
  struct Case {
    base::RunResult ran;
    std::string want;
  };
  // A failed container reports its exit status and the last output line, dropping the pull message
  // before it. In the "noise" case the last line is JSON without its closing brace, so parsing
  // fails at the end of input.
  const std::vector<Case> cases = {
      {FakeExecutor::Failed("Trying to pull...\nError: image not known\n"),
       "exit status 1: Error: image not known"},
      {FakeExecutor::Ok(""), "the check's answer does not parse: unexpected end of JSON input"},
      {FakeExecutor::Ok("noise\n{\"check\":\"ok\"\n"),
       "the check's answer does not parse: unexpected end of JSON input"},
      {FakeExecutor::Ok(R"({"detail":"x"})"), "the check gave no verdict"},
      {FakeExecutor::Ok(R"({"error":"disk I/O error"})"), "disk I/O error"},
  };
  for (const Case& c : cases) {
    FakeExecutor ex;
    ex.on_run = [&c](const std::vector<std::string>&) { return c.ran; };
    base::Result<Checked> got =
        Check(base::Context::Background(), ex, base::Logf::Discard(), "img", "/d", true);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  EXPECT_EQ(internal::lastLine("  a\n b \n\n"), "b");
  EXPECT_EQ(internal::lastLine(" \n "), "");
}

}  // namespace
}  // namespace pelmor::hass
