// The remote-access services' check on Linux: a process found by its name in /proc.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/host/network/address_watch.h"

namespace pelmor::host {
namespace {

TEST(AddressWatch, ServiceRunningSeesThisProcess) {
  EXPECT_TRUE(serviceRunning(
      std::filesystem::read_symlink("/proc/self/exe").filename().string().substr(0, 15)));
  EXPECT_FALSE(serviceRunning("tailscaled-nowhere"));
}

}  // namespace
}  // namespace pelmor::host
