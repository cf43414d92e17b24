/*
 * One image build serves the whole suite: BuildImage leaves its result in static fields, and a
 * skip reason or an error found there takes effect only when a test calls MakeNode. MakeNode then
 * lays out the disks and opens the unit tree, and NodeEnv passes on the same image path.
 */
#include "testing/host/serving_node_fixture.h"

#include <filesystem>

#include "agent/host/service/unit_tree.h"
#include "agent/platform/thick_disk.h"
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
  // Assigned last, so on a fresh fixture any earlier return leaves units_ null and NodeReady()
  // false.
  units_ = std::move(*units);
}

std::vector<std::pair<std::string, std::string>> ServingNodeTest::NodeEnv(
    const std::string& data_dir, const std::string& node, const std::string& flock) const {
  return ServingEnv(data_dir, image_, node, flock);
}

}  // namespace pelmor::testing
