// The fixture of the end-to-end tests that run `pelmor-agent run` serving the guest system image
// under TCG (testing/platform/serving_image.h): the image built once per suite, and for each test
// a state disk, the install's unit tree (the guest stopped and the tree removed when the test
// ends), the agent's log and its admin socket.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "shared/api/directive.h"
#include "testing/host/serving_node_fixture.h"
#include "testing/platform/agent_process.h"
#include "testing/platform/guest_image.h"
#include "testing/temp_dir.h"

namespace pelmor::testing {

// On ServingNodeTest's node in dir_/data.
class ServingFixture : public ServingNodeTest {
 protected:
  using EnvVars = std::vector<std::pair<std::string, std::string>>;

  // From the suite's SetUpTestSuite: the agent's program, and the image built (or found in its
  // cache) around the guest agent's and `programs`, `stand_ins` standing in for units.
  static void PrepareImage(const std::string& agent, const std::string& guest_agent,
                           const std::vector<std::string>& programs = {},
                           const std::vector<std::string>& stand_ins = kChainStandIns);

  // Skips without what the image needs; allocates the state disk and opens the unit tree.
  void SetUp() override;
  // Prints the agent's log when the test failed; stops the guest.
  void TearDown() override;

  // The agent's environment serving node `node` of flock `flock`.
  EnvVars ServingEnvFor(const std::string& node, const std::string& flock) const;
  // `prefix` runs the agent in another network namespace.
  std::unique_ptr<AgentProcess> StartAgent(EnvVars env, std::vector<std::string> prefix = {});

  std::string Log() const;
  size_t Count(std::string_view text) const;
  bool WaitFor(std::string_view text, base::Duration within, size_t times = 1) const;
  bool GuestRunning();
  // Whether the guest's unit has no process left within `within`.
  bool GuestEndsWithin(base::Duration within);

  std::string AdminSock() const { return dir_.Path("data/run/admin.sock"); }
  std::string ControlSock() const { return dir_.Path("data/run/ctl.sock"); }
  std::string QmpSock() const { return dir_.Path("data/run/qmp/guest.sock"); }
  // Submits a directive on the admin socket and waits up to `within` for its outcome.
  api::DirectiveOutcome Ask(std::string kind, std::string payload = "",
                            base::Duration within = std::chrono::minutes(5)) const;

  static inline std::string agent_;
  TempDir dir_;
};

}  // namespace pelmor::testing
