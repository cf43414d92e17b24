/*
 * Registers the service by running sc.exe and deletes it the same way, without starting or
 * stopping it.
 */
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/windows_command_line.h"
#include "testing/helper_program.h"
#include "testing/test_service.h"

namespace pelmor::testing {

TestService::TestService(std::string name, std::string dir) : name_(std::move(name)) {
  // Program and arguments become one quoted string, because sc.exe takes the whole command line as
  // the single value after "binPath=".
  const std::string program = base::WindowsCommandLine(
      {BesideTestBinary("pelmor_platform_helper.exe"), "service", name_, dir});
  base::RunResult made =
      base::Run(base::Context::Background(), {"sc.exe", "create", name_, "binPath=", program});
  ok_ = made.ok();
  if (!ok_)
    ADD_FAILURE() << "sc create " << name_ << ": " << made.status.error().message() << ": "
                  << made.output;
}

TestService::~TestService() {
  if (ok_) base::Run(base::Context::Background(), {"sc.exe", "delete", name_});
}

}  // namespace pelmor::testing
