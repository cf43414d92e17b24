// The icons' end before an install and an uninstall, over the fake process table (whose fakes
// build on Linux).
#include <gtest/gtest.h>

#include "agent/host/install/install.h"
#include "testing/platform/fake_install_layers.h"

namespace pelmor::host {
namespace {

TEST(EndTrays, EveryIconEndsWhateverTheLetterCaseItWasStartedWith) {
  testing::FakeProcessTable processes;
  processes.running = {{10, "pelmor-tray.exe"},
                       {11, "PELMOR-TRAY.EXE"},
                       {12, "pelmor-agent.exe"},
                       {13, "Pelmor-Tray.exe"},
                       {14, "pelmor-tray.exe.old"}};
  endTrays(processes);
  EXPECT_EQ(processes.ended, (std::vector<uint32_t>{10, 11, 13}));
}

}  // namespace
}  // namespace pelmor::host
