// The set-up every end-to-end test of a serving node shares: the system image around the guest
// agent (built or found once per suite), a data folder with its thick state disk, and the
// install's unit tree over this machine's cgroups.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/host/core/data_folder.h"
#include "agent/platform/linux_service_control.h"
#include "testing/platform/cgroup_units.h"
#include "testing/platform/guest_image.h"
#include "testing/temp_dir.h"

namespace pelmor::testing {

inline constexpr int64_t kServingStateDiskBytes = int64_t{512} << 20;

class ServingNodeTest : public ::testing::Test {
 protected:
  // Builds the image around `guest_agent` (and `programs`, with `stand_ins` for the units the
  // suite does not need), once per suite: a suite's SetUpTestSuite calls it.
  static void BuildImage(const std::string& guest_agent,
                         const std::vector<std::string>& programs = {},
                         const std::vector<std::string>& stand_ins = kChainStandIns);

  // Makes the node's data folder at `data_dir`: its disks, its state disk and the unit tree.
  // Returns with the test skipped (no image on this machine) or failed; callers check
  // NodeReady() before going on.
  void MakeNode(const std::string& data_dir);
  bool NodeReady() const { return !IsSkipped() && !HasFatalFailure() && units_ != nullptr; }

  // The agent's environment serving the image as node `node` of flock `flock`.
  std::vector<std::pair<std::string, std::string>> NodeEnv(const std::string& data_dir,
                                                           const std::string& node,
                                                           const std::string& flock) const;

  static const std::string& image() { return image_; }

  // The units outlive a derived fixture's folders: its TearDown resets them first.
  std::unique_ptr<CgroupUnits> units_;

 private:
  static inline std::string skip_;
  static inline std::string setup_error_;
  static inline std::string image_;
};

// A serving node in the test's own data folder whose agent runs as a service (pelmor-agent, and
// any other the test names) on the Linux service control.
class AgentServiceNodeTest : public ServingNodeTest {
 protected:
  // Makes the node and its services and sets the agent's environment for node `node` of
  // `flock`; callers check NodeReady() after it.
  void MakeAgentNode(const std::string& node, const std::string& flock,
                     platform::LinuxServiceControl::Programs programs);
  // Prints the agent's log when the test failed, then ends every service and the guest.
  void TearDown() override;
  std::string AgentLog() const;

  TempDir dir_;
  host::DataFolder folder_ = host::DataFolder::Linux(dir_.Path("data"));
  std::unique_ptr<platform::LinuxServiceControl> services_;
};

}  // namespace pelmor::testing
