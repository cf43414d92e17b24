/*
 * Builds the texts that registration hands to Windows: a service's access list and the schtasks
 * argument vectors.
 */
#include "agent/platform/service_registry.h"

namespace pelmor::platform {

std::string ServiceAccessList(const std::string& user) {
  std::string sddl =
      "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
      "(A;;CCLCSWLOCRRC;;;SU)";
  // An empty user adds nothing, leaving the four fixed entries; a given one becomes a fifth, at
  // the end.
  if (!user.empty()) sddl += "(A;;LCRPWP;;;" + user + ")";
  return sddl;
}

namespace internal {

std::vector<std::string> schtasksCreateArgv(std::string_view name, const std::string& xml_file) {
  return {"schtasks", "/create", "/tn", std::string(name), "/xml", xml_file, "/f"};
}

std::vector<std::string> schtasksDeleteArgv(std::string_view name) {
  return {"schtasks", "/delete", "/tn", std::string(name), "/f"};
}

}  // namespace internal
}  // namespace pelmor::platform
