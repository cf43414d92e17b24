/*
 * Runs PathWithTools over a table of old PATH and tools folder pairs and compares each answer with
 * the joined text or nullopt.
 */
#include "agent/guestagent/tools_path.h"

#include <gtest/gtest.h>

namespace pelmor::guestagent {
namespace {

TEST(ToolsPathTest, PutsTheToolsFolderFirstUnlessPathHoldsIt) {
  // In the inputs nullopt stands for an unset variable, kept apart from an empty one; in want it
  // means PATH needs no change.
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> tools;
    std::optional<std::string> want;
  } cases[] = {
      {"/usr/bin:/bin", std::nullopt, "/etc/pelmor/tools/bin:/usr/bin:/bin"},
      {"/usr/bin", "", "/etc/pelmor/tools/bin:/usr/bin"},
      {"/usr/bin", "/opt/tools", "/opt/tools:/usr/bin"},
      {"/usr/bin:/etc/pelmor/tools/bin", std::nullopt, std::nullopt},
      // A longer entry that holds the folder's text counts as present.
      {"/usr/bin:/etc/pelmor/tools/bin/extra", std::nullopt, std::nullopt},
      {"/x/opt/tools2", "/opt/tools", std::nullopt},
      {std::nullopt, std::nullopt, "/etc/pelmor/tools/bin"},
      {"", "/opt/tools", "/opt/tools"},
  };
  for (const Case& c : cases) {
    // Names the failing row by its inputs, since the loop shares one assertion.
    SCOPED_TRACE(c.path.value_or("(unset)") + " " + c.tools.value_or("(unset)"));
    EXPECT_EQ(PathWithTools(c.path, c.tools), c.want);
  }
}

}  // namespace
}  // namespace pelmor::guestagent
