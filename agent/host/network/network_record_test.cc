/*
 * Drives the record through a fake network and a real temporary folder, checking the file's bytes
 * and the log together. The first case is one continuous story in which each step starts from the
 * file the previous one left, so its steps can't be reordered. The second covers the fallbacks
 * when the file, the parent or the spec gives nothing.
 */
#include "agent/host/network/network_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/nic/fake_network.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class NetworkRecord : public ::testing::Test {
 protected:
  // The gateway comes from the default route, and no neighbour entry is set, so its MAC starts
  // unknown. The cache path under state/ is what puts the record at state/network.json.
  NetworkRecord() {
    net_.Add({.name = "br0", .up = true, .ip_bound = true, .mac = "020000000020"});
    net_.SetPrefixes("br0", {"198.18.0.20/15"});
    net_.AddRoute4("br0", "0.0.0.0/0", "198.18.0.1", 10);
    config_.assignment_cache = dir_.Path("state/assignment.json");
    config_.net->Set({.parent = "br0", .bridge = true, .system_tap = "tap0"});
  }
  std::string file() { return dir_.ReadFile("state/network.json"); }

  testing::TempDir dir_;
  testing::FakeNetwork net_;
  nic::Inventory inventory_{net_};
  testing::FakeClock clock_{base::Time(std::chrono::sys_days{std::chrono::March / 4 / 2026}) +
                            std::chrono::milliseconds(250)};
  // Holds references to the inventory and the clock, and the inventory is built on the fake
  // network, so these members must stay declared in this order.
  RecordDeps deps_{inventory_, clock_};
  Config config_;
  testing::LogCapture log_;
};

TEST_F(NetworkRecord, WrittenAtStartCompletedLaterNeverByAnotherLAN) {
  recordNetwork(config_, base::Context::Background(), deps_, log_.log());
  EXPECT_EQ(file(), R"({"fingerprint":{"parent":"br0","parent_mac":"02:00:00:00:00:20",)"
                    R"("host_cidr":"198.18.0.20/15","gateway_ip":"198.18.0.1","gateway_mac":""},)"
                    R"("at":"2026-03-04T00:00:00.25Z"})");
  EXPECT_THAT(log_.Lines(), ElementsAre("network: recorded this LAN [br0 "
                                        "mac=02:00:00:00:00:20 addr=198.18.0.20/15 "
                                        "gw=198.18.0.1/?]"));
  // Nothing to complete while the gateway's MAC is unknown.
  completeNetworkRecord(config_, base::Context::Background(), deps_, log_.log());
  // A successful write adds a log line, so a count still at one shows that the file was not
  // rewritten.
  EXPECT_EQ(log_.Lines().size(), 1u);

  net_.SetNeighbour("198.18.0.1", "02:00:00:00:00:01");
  completeNetworkRecord(config_, base::Context::Background(), deps_, log_.log());
  EXPECT_EQ(recordedNetwork(config_).gateway_mac, "02:00:00:00:00:01");

  // A start on the same LAN before the gateway has spoken keeps the learnt MAC.
  net_.SetNeighbour("198.18.0.1", "");
  // This reading has no MAC but the same parent, address and gateway, so the old MAC is carried
  // over.
  recordNetwork(config_, base::Context::Background(), deps_, log_.log());
  EXPECT_EQ(recordedNetwork(config_).gateway_mac, "02:00:00:00:00:01");

  // Another LAN: the completion leaves the record alone.
  dir_.WriteFile("state/network.json",
                 R"({"fingerprint":{"parent":"br0","host_cidr":"192.168.1.4/24",)"
                 R"("gateway_ip":"192.168.1.1"},"at":"2026-01-01T00:00:00Z"})");
  const std::string other = file();
  net_.SetNeighbour("198.18.0.1", "02:00:00:00:00:01");
  completeNetworkRecord(config_, base::Context::Background(), deps_, log_.log());
  EXPECT_EQ(file(), other);
}

TEST_F(NetworkRecord, UnreadableRecordsAndParentsAndTheGatewayReader) {
  EXPECT_EQ(vipGateway(config_, base::Context::Background(), inventory_), "198.18.0.1");
  dir_.WriteFile("state/network.json",
                 R"({"fingerprint":{"parent":"br0","gateway_ip":"198.18.0.9"},"at":"noon"})");
  // The time "noon" fails the decoding of the whole record, so the well-formed gateway beside it
  // is lost too.
  EXPECT_EQ(recordedNetwork(config_), nic::Fingerprint{});
  dir_.WriteFile("state/network.json",
                 R"({"fingerprint":{"parent":"br0","gateway_ip":"198.18.0.9"},)"
                 R"("at":"2026-01-01T00:00:00Z"})");
  net_.SetPrefixes("br0", {});
  // With the adapter gone the live reading is empty, which leads to both the recorded gateway and
  // the refusal to record below.
  net_.Remove("br0");
  // The live parent gives no gateway: the recorded one.
  EXPECT_EQ(vipGateway(config_, base::Context::Background(), inventory_), "198.18.0.9");
  recordNetwork(config_, base::Context::Background(), deps_, log_.log());
  EXPECT_THAT(log_.Lines(), ElementsAre("network: not recording this LAN -- br0 could not be "
                                        "read [br0 mac=? addr=? gw=?/?]; keeping the previous "
                                        "record"));
  // A fresh Config has no spec and thus no parent, so the gateway is empty although the file still
  // holds one.
  Config none;
  EXPECT_EQ(vipGateway(none, base::Context::Background(), inventory_), "");
  none.assignment_cache.clear();
  EXPECT_EQ(networkRecordPath(none), "");
}

}  // namespace
}  // namespace pelmor::host
