// What the stop's tests on both systems and its Linux tests share.
#pragma once

#include <cstdint>

#include "agent/host/core/data_folder.h"
#include "agent/platform/service_control.h"

namespace pelmor::host::stop_test {

inline platform::ServiceStatus State(uint32_t state) {
  platform::ServiceStatus s;
  s.state = state;
  return s;
}
inline const platform::ServiceStatus kRunning = State(platform::ServiceStatus::kRunning);
inline const platform::ServiceStatus kStopped = State(platform::ServiceStatus::kStopped);
// A data folder no agent ever ran on.
inline const DataFolder kNoAgent = DataFolder::Linux("/nonexistent/pelmor-data");

}  // namespace pelmor::host::stop_test
