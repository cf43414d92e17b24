/*
 * Checks when a node counts as serving, when a peer could take over, and the exact JSON text of
 * the cluster record with and without peers.
 */
#include "shared/model/cluster.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmor::model {
namespace {

// Name, id and role stay fixed because CanTakeOver reads none of them; only the three flags
// decide.
PeerState peer(bool connected, bool diskful, bool uptodate) {
  return PeerState{.name = "b",
                   .node_id = 1,
                   .connected = connected,
                   .role = "Secondary",
                   .diskful = diskful,
                   .uptodate = uptodate};
}

TEST(ClusterTest, ServingNeedsThePrimaryRoleAndQuorum) {
  struct Case {
    bool primary, quorate, serving;
  } cases[] = {
      {true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
  for (const Case& c : cases) {
    Cluster cluster;
    cluster.primary = c.primary;
    cluster.quorate = c.quorate;
    EXPECT_EQ(cluster.Serving(), c.serving) << c.primary << c.quorate;
    // The member forwards to this free function through Quorum(), so both must give one answer.
    EXPECT_EQ(Serving(cluster.Quorum()), c.serving);
  }
}

TEST(ClusterTest, APeerTakesOverOnlyConnectedWithAnUpToDateDisk) {
  EXPECT_TRUE(peer(true, true, true).CanTakeOver());
  EXPECT_FALSE(peer(false, true, true).CanTakeOver());
  EXPECT_FALSE(peer(true, false, true).CanTakeOver());
  EXPECT_FALSE(peer(true, true, false).CanTakeOver());

  Cluster cluster;
  EXPECT_FALSE(cluster.PeerCanTakeOver());
  // Between them these two peers meet all three conditions, but neither does alone, so the answer
  // must stay false.
  cluster.peers = {peer(true, false, true), peer(false, true, true)};
  EXPECT_FALSE(cluster.PeerCanTakeOver());
  cluster.peers.push_back(peer(true, true, true));
  EXPECT_TRUE(cluster.PeerCanTakeOver());
}

TEST(ClusterTest, TheQuorumStandsAtTheTopAndNoPeersLeavesTheKeyOut) {
  Cluster cluster;
  cluster.primary = cluster.quorate = cluster.diskful = cluster.uptodate = true;
  // The zero count is still written, while the empty peer list loses its key through kOmitEmpty.
  EXPECT_EQ(base::EncodeJson(cluster).value(),
            R"({"primary":true,"quorate":true,"connected":0,"diskful":true,"uptodate":true})");
  // The count is a plain field that does not follow `peers`, so both are set by hand.
  cluster.connected = 1;
  cluster.peers = {peer(true, true, true)};
  EXPECT_EQ(base::EncodeJson(cluster).value(),
            R"({"primary":true,"quorate":true,"connected":1,"diskful":true,"uptodate":true,)"
            R"("peers":[{"name":"b","node_id":1,"connected":true,"role":"Secondary",)"
            R"("diskful":true,"uptodate":true}]})");
}

}  // namespace
}  // namespace pelmor::model
