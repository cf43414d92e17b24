/*
 * Runs buildBridge over a fake network and clock with a temporary data folder, covering the two
 * ways it fails: no adapter to choose, and a build that is refused. The second case also reads the
 * record back from disk, since it has to survive the failed build.
 */
#include "agent/host/install/install_bridge.h"

#include <gtest/gtest.h>

#include "agent/host/network/bridge_record.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/nic/fake_network.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

// The guid is derived from the name, so "Ethernet 2" gets "{Ethernet 2}" and the record shows
// which adapter was bridged.
nic::Adapter wired(std::string name) {
  return nic::Adapter{
      .name = name, .up = true, .ip_bound = true, .guid = "{" + name + "}", .mac = "001122334455"};
}

// Members are initialized in declaration order: net and clock must stay above inventory and
// bridges, which are built from them.
struct Machine {
  testing::TempDir dir;
  installRoots roots = installRoots::For(DataFolder::Linux(dir.path()));
  testing::FakeNetwork net;
  testing::FakeClock clock;
  nic::Inventory inventory{net};
  nic::Bridges bridges{inventory, net, clock};
  testing::LogCapture say;
};

TEST(BuildBridge, NoAdapterFailsWithTheAdvice) {
  Machine m;
  bridgeDeps d{.inventory = m.inventory, .bridges = m.bridges, .named = "", .clock = m.clock};
  base::Status s = buildBridge(base::Context::Background(), m.roots, d, m.say.log());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("no network adapter to bridge: connect this machine"))
      << s.error().message();
}

TEST(BuildBridge, TheNamedAdapterIsBridgedAndTheRecordKeptEvenWhenTheBuildFails) {
  Machine m;
  m.net.Add(wired("Ethernet"));
  // Two equally usable adapters, so that only the name given in bridgeDeps can decide between
  // them.
  m.net.Add(wired("Ethernet 2"));
  m.net.Add({.name = nic::kTapName, .guid = "{tap}", .tap = true}, false);
  m.net.SetSettings("Ethernet 2", {{nic::kChecksumKeyword, "3"}});
  // The checksum setting is "3" before the refused build, and the record must hold that same value
  // afterwards.
  m.net.FailOn("CreateBridge", base::Error("the bridge refused"));
  bridgeDeps d{
      .inventory = m.inventory, .bridges = m.bridges, .named = "Ethernet 2", .clock = m.clock};
  base::Status s = buildBridge(base::Context::Background(), m.roots, d, m.say.log());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("building the bridge over Ethernet 2: "))
      << s.error().message();
  EXPECT_EQ(m.say.Lines().front(),
            "building the network bridge over Ethernet 2 (the network drops for a moment)");
  base::Result<BridgeRecordRead> record =
      ReadBridgeRecord(m.roots.folder.Join({m.roots.state, kBridgeRecordName}));
  ASSERT_TRUE(record && record->found);
  EXPECT_EQ(record->record.guid, "{Ethernet 2}");
  EXPECT_EQ(record->record.value, "3");
}

}  // namespace
}  // namespace pelmor::host
