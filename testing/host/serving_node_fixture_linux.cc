/*
 * Prepares a serving node on Linux and, for agent tests, the services that run on it. BuildImage
 * stores its outcome in static fields for the suite, and MakeNode turns that outcome into a skip,
 * a failure or a ready node. MakeAgentNode builds on MakeNode, and TearDown undoes the two in
 * reverse order.
 */
#include <stdlib.h>

#include <filesystem>
#include <iostream>

#include "agent/host/service/services.h"
#include "agent/host/service/unit_tree.h"
#include "agent/platform/thick_disk.h"
#include "base/read_file.h"
#include "testing/host/serving_node_fixture.h"
#include "testing/peer.h"
#include "testing/platform/serving_image.h"

namespace pelmor::testing {

void ServingNodeTest::BuildImage(const std::string& guest_agent,
                                 const std::vector<std::string>& programs,
                                 const std::vector<std::string>& stand_ins) {
  ServingImage image = BuildServingImage(guest_agent, programs, stand_ins);
  skip_ = image.skip;
  setup_error_ = image.error;
  image_ = image.path;
}

void ServingNodeTest::MakeNode(const std::string& data_dir) {
  if (!skip_.empty()) PELMOR_SKIP_WITHOUT_PEER(skip_);
  ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  std::filesystem::create_directories(data_dir + "/disks");
  ASSERT_TRUE(platform::AllocateThick(data_dir + "/disks/state.raw", kServingStateDiskBytes));
  auto units = CgroupUnits::Open(host::unitTree(host::DataFolder::Linux(data_dir)));
  ASSERT_TRUE(units) << units.error().message();
  units_ = std::move(*units);
}

std::vector<std::pair<std::string, std::string>> ServingNodeTest::NodeEnv(
    const std::string& data_dir, const std::string& node, const std::string& flock) const {
  return ServingEnv(data_dir, image_, node, flock);
}

void AgentServiceNodeTest::MakeAgentNode(const std::string& node, const std::string& flock,
                                         platform::LinuxServiceControl::Programs programs) {
  MakeNode(dir_.Path("data"));
  // A skip or a fatal assertion inside MakeNode returns from MakeNode alone, so the state is
  // checked here before units_ is dereferenced below.
  if (!NodeReady()) return;
  // These go into the test process's own environment, replacing values already there.
  for (const auto& [key, value] : NodeEnv(dir_.Path("data"), node, flock)) {
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  ::unsetenv("ADMIN_SOCK");
  services_ = std::make_unique<platform::LinuxServiceControl>(
      host::serviceRunFolder(folder_), units_->runner(), std::move(programs));
}

void AgentServiceNodeTest::TearDown() {
  // The log is read before the services and the units are torn down.
  if (HasFailure()) std::cerr << "agent:\n" << AgentLog() << "\n";
  // The service control was built with the runner of units_, so it goes first.
  services_.reset();
  units_.reset();  // ends every service and the guest, and removes the unit tree
}

// A log that cannot be read gives empty text, so TearDown can print it whatever stage the test
// reached.
std::string AgentServiceNodeTest::AgentLog() const {
  return base::ReadFile(dir_.Path("data/log/pelmor-agent.log")).value_or("");
}

}  // namespace pelmor::testing
