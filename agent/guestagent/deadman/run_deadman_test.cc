/*
 * Checks where readFabric takes the replication state from, with a fake executor that holds files
 * and scripted commands. A specification that says the node is alone answers by itself; otherwise
 * drbdsetup is asked, and its failure comes back as an error.
 */
#include "agent/guestagent/deadman/run_deadman.h"

#include <gtest/gtest.h>

#include "testing/guestagent/fake_executor.h"

namespace pelmor::deadman {
namespace {

const base::Context kCtx = base::Context::Background();

// Has no "replicated" key, so its absence must read as a lone node.
constexpr char kLone[] =
    R"({"resource":{"config":"resource r0 {}\n","maxPeers":4,)"
    R"("device":"/dev/mapper/pelmorvol-data","name":"r0"},"tiers":[{"mode":"auto",)"
    R"("metaLV":"metadata","lv":"data","vg":"pelmorvol","device":"/dev/vdb","name":"data"}]})";
constexpr char kReplicated[] =
    R"({"resource":{"name":"r0","device":"/dev/drbd0","replicated":true,"config":"c"}})";
// The second connection is still being made: it counts as a peer but not as connected.
constexpr char kTwoPeersOneUp[] =
    R"([{"name":"r0","role":"Primary","devices":[{"quorum":true}],)"
    R"("connections":[{"connection-state":"Connected"},{"connection-state":"Connecting"}]}])";

TEST(ReadFabricTest, LoneNodeAsksNoDrbdsetup) {
  testing::FakeExecutor fake;
  fake.AddFile("/run/pelmor/node-storage.json", kLone);
  base::Result<Fabric> fabric = internal::readFabric(kCtx, fake);
  ASSERT_TRUE(fabric) << fabric.error().message();
  EXPECT_EQ(fabric->peers, 0);
  EXPECT_TRUE(fabric->quorate);
  EXPECT_TRUE(fake.runner.Commands().empty());
}

TEST(ReadFabricTest, ReplicatedOrUnknownReadsDrbdsetup) {
  // A specification that does not parse must not pass for a lone node, whose zero peers would
  // permit a reboot.
  for (const char* spec : {kReplicated, "", "{broken"}) {
    testing::FakeExecutor fake;
    if (*spec) fake.AddFile("/run/pelmor/node-storage.json", spec);
    fake.runner.Expect({"drbdsetup", "status", "--json"}).Output(kTwoPeersOneUp);
    base::Result<Fabric> fabric = internal::readFabric(kCtx, fake);
    ASSERT_TRUE(fabric) << fabric.error().message();
    EXPECT_EQ(fabric->peers, 2);
    EXPECT_EQ(fabric->connected, 1);
    EXPECT_TRUE(fabric->quorate);
  }
  testing::FakeExecutor failing;
  failing.runner.Expect({"drbdsetup", "status", "--json"}).Output("no module\n").ExitCode(20);
  base::Result<Fabric> fabric = internal::readFabric(kCtx, failing);
  ASSERT_FALSE(fabric);
  // The message carries the command, its exit status and its output, without the output's line
  // end.
  EXPECT_EQ(fabric.error().message(), "drbdsetup status --json: exit status 20: no module");
}

}  // namespace
}  // namespace pelmor::deadman
