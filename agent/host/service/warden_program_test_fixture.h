// What the warden program's tests on both systems and its Linux test share.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/host/service/warden_program.h"
#include "testing/log_capture.h"
#include "testing/platform/fake_service_control.h"
#include "testing/temp_dir.h"

namespace pelmor::host::warden_program_test {

inline constexpr platform::ServiceStatus kStopped{.state = platform::ServiceStatus::kStopped};
inline constexpr platform::ServiceStatus kRunning{.state = platform::ServiceStatus::kRunning,
                                                  .process_id = 42};
// The program ended while the service manager waited for it to start.
inline constexpr platform::ServiceStatus kFailedStart{.state = platform::ServiceStatus::kStopped,
                                                      .win32_exit_code = 1};

class StartWardenTest : public ::testing::Test {
 protected:
  StartWardenTest() {
    dir_.WriteFile("agent/pelmor-agent.exe", "agent v2");
    dir_.WriteFile("warden/pelmor-warden.exe", "agent v1");
    // Stopped until it is started; every start succeeds.
    Script({kStopped, kRunning});
  }
  // The warden's states, one per query (the last one stays).
  void Script(std::vector<platform::ServiceStatus> states) {
    sc_.Script("pelmor-warden", std::move(states));
  }
  base::Status Start(bool converge) {
    return StartWarden(base::Context::Background(), converge, sc_, programs_, log_.log());
  }
  bool Exists(const std::string& rel) { return std::filesystem::exists(dir_.Path(rel)); }

  testing::TempDir dir_;
  WardenPrograms programs_{dir_.Path("agent/pelmor-agent.exe"),
                           dir_.Path("warden/pelmor-warden.exe")};
  testing::FakeServiceControl sc_;
  testing::LogCapture log_;
};

}  // namespace pelmor::host::warden_program_test
