// The service verbs on Windows: the service manager's "access denied" is a permission error, so
// a terminal without administrator rights is asked about them, as on Linux.
#include <gtest/gtest.h>

#include <sstream>

#include "agent/cli/state.h"
#include "agent/cli/verbs.h"
#include "base/win32.h"

namespace pelmor::cli {
namespace {

TEST(WindowsServiceVerbs, TheServiceManagersAccessDeniedAsksAboutAdministratorRights) {
  State s;
  s.config = [] { return host::Config{}; };
  s.start_agent = [](const base::Context&) -> base::Status {
    return base::Fail(base::win32::ErrorOf(ERROR_ACCESS_DENIED, "OpenServiceW", "pelmor-agent"));
  };
  SetState(std::move(s));
  std::ostringstream out, err;
  EXPECT_EQ(runStart(base::Context::Background(), {}, out, err), 1);
  EXPECT_EQ(out.str(), "starting pelmor\n");
  EXPECT_EQ(err.str(),
            "pelmor start: OpenServiceW pelmor-agent: permission denied (is this terminal running "
            "as administrator?)\n");
  SetState(State{});
}

}  // namespace
}  // namespace pelmor::cli
