// The logs are read from the files alone on Windows, under the log folder's own names.
#include <gtest/gtest.h>

#include <sstream>

#include "agent/cli/logs.h"
#include "agent/cli/state.h"
#include "testing/temp_dir.h"

namespace pelmor::cli {
namespace {

// Checks paths joined with a backslash, the older generation before the newer one, and a carriage
// return that stays in its line ("newer\r").
TEST(LogsWindowsTest, TheSurfacesAreTheLogFoldersFilesByTheirWindowsNames) {
  testing::TempDir dir;
  const std::string log = dir.Path("log");
  // The state has to be set before collect, which finds the files through it. No config.env is
  // written, so the console comes from the default file.
  SetState({.log_dir = log, .config_env = dir.Path("config.env")});
  dir.WriteFile("log\\pelmor-agent.log.1", "older\n");
  dir.WriteFile("log\\pelmor-agent.log", "newer\r\n");
  dir.WriteFile("log\\pelmor-guest.log", "qemu line\n");
  dir.WriteFile("log\\guest-console.log", "console line\n");

  std::ostringstream out, err;
  // The limit of 100 is far above the line counts, so nothing is cut. The "1h" adds its note to
  // host and qemu but not to the console.
  EXPECT_EQ(render(out, err, collect(Choice::kBoth, "1h", "", ""), 100, "nothing logged yet"), 0);
  EXPECT_EQ(out.str(), "── host (file: " + log +
                           "\\pelmor-agent.log (-since not applied: a file has no journal to "
                           "ask))\nhost  | older\nhost  | newer\r\n── qemu (file: " +
                           log +
                           "\\pelmor-guest.log (-since not applied: a file has no journal to "
                           "ask))\nqemu  | qemu line\n── guest (console: " +
                           log + "\\guest-console.log)\nguest | console line\n");
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace pelmor::cli
