/*
 * Pins the exact text of the access list and the exact schtasks arguments, so that a changed
 * right, order or switch shows up here.
 */
#include "agent/platform/service_registry.h"

#include <gtest/gtest.h>

namespace pelmor::platform {
namespace {

TEST(ServiceRegistryTest, TheServicesAccessList) {
  const std::string base =
      "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
      "(A;;CCLCSWLOCRRC;;;SU)";
  EXPECT_EQ(ServiceAccessList(""), base);
  // The user's entry comes last and leaves the fixed ones as they are.
  EXPECT_EQ(ServiceAccessList("S-1-5-21-1-2-3-1001"), base + "(A;;LCRPWP;;;S-1-5-21-1-2-3-1001)");
}

TEST(ServiceRegistryTest, TheTaskCommandLines) {
  // Compared element by element: the file's path must stay one argument.
  EXPECT_EQ(internal::schtasksCreateArgv("pelmor-update", "C:\\run\\pelmor-update-task.xml"),
            (std::vector<std::string>{"schtasks", "/create", "/tn", "pelmor-update", "/xml",
                                      "C:\\run\\pelmor-update-task.xml", "/f"}));
  EXPECT_EQ(internal::schtasksDeleteArgv("pelmor-update"),
            (std::vector<std::string>{"schtasks", "/delete", "/tn", "pelmor-update", "/f"}));
}

}  // namespace
}  // namespace pelmor::platform
