/*
 * Runs a GuestClient against a scripted guest that answers with queued replies and records the
 * verb and payload of what it was sent. The tests go through the free functions `snapshot` and
 * `pushAlerts`, so they check both the request that leaves the host and what the host makes of the
 * reply. A reply has to be queued before the call that will consume it.
 */
#include "agent/host/guest/guest_client.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "agent/host/status.h"
#include "testing/fake_clock.h"
#include "testing/guestagent/client/answering_guest.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

const base::Context kCtx = base::Context::Background();

class GuestClientTest : public ::testing::Test {
 protected:
  // Takes the client end out of `guest_`, which stays as the scripted far side. `guest_` must be
  // declared before `client_`, because members are built in declaration order.
  GuestClientTest() : client_(std::move(guest_.client)) {}

  testing::AnsweringGuest guest_;
  GuestClient client_;
  testing::LogCapture log_;
};

// The node status reads the guest's own replication record: a secondary whose peer could take
// over is healthy without a health URL.
TEST_F(GuestClientTest, TheSnapshotReadsTheGuestsCluster) {
  guest_.Reply(
      R"({"primary":false,"quorate":true,"connected":1,"diskful":true,"uptodate":true,"peers":[{"name":"pc-2","node_id":1,"connected":true,"role":"Primary","diskful":true,"uptodate":true}]})");
  Config cfg;
  cfg.node = "n1";
  cfg.resource.name = "pelmor";
  NodeSnapshot snap = snapshot(cfg, kCtx, client_, VipAnswer{}, "sys-7");
  ASSERT_FALSE(snap.err);
  EXPECT_TRUE(snap.status.healthy);
  EXPECT_EQ(base::EncodeJson(snap.status.quorum).value(),
            R"({"primary":false,"quorate":true,"connected":1,"diskful":true,"uptodate":true})");
  ASSERT_EQ(snap.cluster.peers.size(), 1u);
  EXPECT_EQ(snap.cluster.peers[0].role, "Primary");
  ASSERT_EQ(guest_.Seen().size(), 1u);
  EXPECT_EQ(guest_.Seen()[0].verb, "drbd.status");
  EXPECT_EQ(guest_.Seen()[0].payload, R"({"resource":"pelmor"})");

  // The second argument makes the guest answer with an error, which must reach the snapshot word
  // for word and leave the node unhealthy.
  guest_.Reply("", "drbd: resource \"pelmor\" not in status");
  snap = snapshot(cfg, kCtx, client_, VipAnswer{}, "sys-7");
  ASSERT_TRUE(snap.err);
  EXPECT_EQ(snap.err->message(), "drbd: resource \"pelmor\" not in status");
  EXPECT_FALSE(snap.status.healthy);
}

// The alert list reaches the guest as a bare array, once per change, and only while the guest
// advertises the verb.
TEST_F(GuestClientTest, TheAlertCopyGoesThroughTheClient) {
  testing::TempDir dir;
  testing::FakeClock clock;
  AlertStore store(dir.Path("alerts.json"), nullptr, log_.log(), clock);
  ASSERT_TRUE(store.Notify(kCtx, {"disk", "open", "warning", "Pelmor: the disk is full", "b"}));
  guest_.Reply("");
  // No store version equals -1, so the first push sends. It then stores the version sent, and the
  // second push finds nothing newer: two calls, one request.
  std::int64_t pushed = -1;
  pushAlerts(kCtx, &client_, &store, &pushed, log_.log());
  pushAlerts(kCtx, &client_, &store, &pushed, log_.log());
  ASSERT_EQ(guest_.Seen().size(), 1u);
  EXPECT_EQ(guest_.Seen()[0].verb, "dashboard.alerts");
  EXPECT_EQ(guest_.Seen()[0].payload, base::EncodeJson(store.snapshot().first).value());
  EXPECT_EQ(guest_.Seen()[0].payload.front(), '[');
  EXPECT_EQ(pushed, store.snapshot().second);

  // This capability list leaves out the alerts verb. The store changes again afterwards, so an
  // unchanged version cannot be why the next push stays silent.
  guest_.Reply(R"({"capabilities":["hello","drbd.status"]})");
  ASSERT_TRUE(client_.client().Handshake(kCtx));
  ASSERT_TRUE(store.Notify(kCtx, {"disk", "resolved", "", "Pelmor: room again", "b"}));
  pushAlerts(kCtx, &client_, &store, &pushed, log_.log());
  EXPECT_EQ(guest_.Seen().size(), 2u);  // the handshake only
  EXPECT_EQ(client_.Bundle(), "");
}

}  // namespace
}  // namespace pelmor::host
