// The words of the rows that name one platform's own things: who may install, which hypervisor,
// which network driver, how names under .local resolve, and where the clock is set. The rules
// that choose among them are the same everywhere.
#pragma once

#include <string>

#include "agent/reportcard/check.h"

namespace pelmor::reportcard {

// A row's verdict with its words.
struct Row {
  Status status = {};
  std::string detail = {};
  std::string fix = {};
};

struct PlatformTexts {
  Row admin_pass, admin_refuse;
  Row hypervisor_running, hypervisor_pending, hypervisor_none;
  Row tap_pass, tap_refuse;
  Row mdns_pass, mdns_missing;
  std::string clock_fix;  // the fix of the clock row that is not synchronised
  // How a household installs the system here, as a fix writes it after PELMOR_VIP_ADDR=...
  std::string install_command;
};

const PlatformTexts& WindowsTexts();
const PlatformTexts& LinuxTexts();
// The texts of the platform this runs on.
const PlatformTexts& ThisPlatformTexts();

}  // namespace pelmor::reportcard
