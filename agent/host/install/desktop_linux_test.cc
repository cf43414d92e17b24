/*
 * Checks the Linux desktop objects against the real process, computing the expected elevation from
 * the effective user id so that the test passes both as root and as an ordinary user.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/host/install/desktop.h"

namespace pelmor::host {
namespace {

TEST(ThisMachineDesktopTest, ElevatedIsRootAndThereIsNoPromptOrWindowMode) {
  auto elevation = ThisMachineElevation();
  EXPECT_EQ(elevation->Elevated(), ::geteuid() == 0);
  base::Result<std::string> self = elevation->OwnPath();
  ASSERT_TRUE(self) << self.error().message();
  // OwnPath must name the running test binary, so renaming that binary breaks this check.
  EXPECT_TRUE(self->ends_with("/pelmor_host_install_tests")) << *self;
  base::Result<int> elevated = elevation->RunElevated(*self, "uninstall -yes");
  ASSERT_FALSE(elevated);
  EXPECT_EQ(elevated.error().message(), "this machine has no administrator prompt");
  EXPECT_FALSE(ThisMachineConsole()->Windowed());
}

}  // namespace
}  // namespace pelmor::host
