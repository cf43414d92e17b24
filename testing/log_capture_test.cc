/*
 * Checks a formatted line while the capture lives, then logs again after its destruction, where
 * returning normally is the pass.
 */
#include "testing/log_capture.h"

#include <gtest/gtest.h>

namespace pelmor::testing {
namespace {

TEST(LogCaptureTest, LogfOutlivesTheCapture) {
  base::Logf log;
  {
    LogCapture capture;
    log = capture.log();
    log("kept {}", 1);
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"kept 1"});
  }
  log("after the capture is gone");
}

}  // namespace
}  // namespace pelmor::testing
