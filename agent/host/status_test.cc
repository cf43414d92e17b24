/*
 * Checks snapshot, with readVIP, mdnsNames and appLog around it, against a guest whose answers are
 * fields. The fixture sets up node n1 with three apps; a test sets the cluster, the address device
 * or the health URL, and Take then makes the two calls in a tick's order. In the fake, an unset
 * optional means a failed question, so a test that sets no cluster gets the failure path. One test
 * also lets the host probe a real HTTP server.
 */
#include "agent/host/status.h"

#include <gtest/gtest.h>

#include "agent/guest/host_probe.h"
#include "agent/host/core/acts.h"
#include "base/http/test_support.h"

namespace pelmor::host {
namespace {

// Answers from the public fields and records the resource and the URLs it was asked about, so that
// tests can check the questions as well as the results.
class FakeStatusReader : public GuestReader, public StatusReader {
 public:
  base::Result<guestagent::Cluster> Cluster(const base::Context&,
                                            const std::string& resource) override {
    asked_resource = resource;
    if (!cluster) return base::Fail(base::Error("guestfirmware: control channel down"));
    return *cluster;
  }
  base::Result<bool> AppActive(const base::Context&, const std::string& unit) override {
    // Looked up first because operator[] would insert a missing unit as false, turning the failed
    // question into a stopped app.
    if (!active.contains(unit)) return base::Fail(base::Error("no such unit"));
    return active[unit];
  }
  base::Result<bool> AppHealth(const base::Context&, const std::string& url) override {
    health_urls.push_back(url);
    if (!url_health) return base::Fail(base::Error("unknown verb"));
    return *url_health;
  }
  base::Result<std::string> AppHealthOf(const base::Context&, const std::string& app) override {
    return app == "mealie" ? "unhealthy" : "healthy";
  }
  base::Result<std::string> MDNSPublished(const base::Context&) override { return "pelmor.local"; }
  base::Result<std::string> MDNSOther(const base::Context&) override {
    // This question always fails, so other_pelmor has to stay empty in the tests.
    return base::Fail(base::Error("unknown verb"));
  }
  base::Result<std::string> VIP(const base::Context&, const std::string& dev) override {
    if (dev != "eth1") return base::Fail(base::Error("no such device"));
    return vip;
  }
  std::string Bundle() override { return "2024.05.1"; }

  std::optional<guestagent::Cluster> cluster;
  std::map<std::string, bool> active;
  std::optional<bool> url_health;
  std::vector<std::string> health_urls;
  std::string vip = "192.168.1.40/24";
  std::string asked_resource;
};

// The connected count is the number of peers given, even of those built as not connected:
// {Peer(false, true, true)} still counts 1.
guestagent::Cluster Cluster(bool primary, bool quorate, bool uptodate,
                            std::vector<guestagent::PeerState> p) {
  const auto connected = static_cast<int64_t>(p.size());
  return {primary, quorate, connected, true, uptodate, std::move(p)};
}

// A peer that is connected, diskful and up to date only as asked.
guestagent::PeerState Peer(bool connected, bool diskful, bool uptodate) {
  return {"peer", 1, connected, "Secondary", diskful, uptodate};
}

AppSpec App(std::string name, std::string manifest, std::string unit) {
  AppSpec app;
  app.name = std::move(name);
  app.manifest = std::move(manifest);
  app.unit = std::move(unit);
  return app;
}

class SnapshotTest : public ::testing::Test {
 protected:
  SnapshotTest() {
    cfg_.node = "n1";
    cfg_.role = "primary";
    cfg_.version = "v1.2";
    cfg_.resource.name = "pelmor";
    // One app for each path: mealie's unit is active, files' is not, and "unmanaged" has no
    // manifest and must be left out of the list.
    cfg_.apps = {App("mealie", "sha256:m", "pelmor-app-mealie.service"),
                 App("files", "sha256:f", "pelmor-app-files.service"),
                 App("unmanaged", "", "x.service")};
    guest_.active = {{"pelmor-app-mealie.service", true}, {"pelmor-app-files.service", false}};
  }
  // The address is read first and passed in, as snapshot does not ask for it. While vip_dev is
  // empty, readVIP returns without asking the guest.
  NodeSnapshot Take() {
    return snapshot(cfg_, base::Context::Background(), guest_,
                    readVIP(cfg_, base::Context::Background(), guest_), "sys-7");
  }
  Config cfg_;
  FakeStatusReader guest_;
};

// The table below clears one of these three flags at a time to show that each is needed for a
// takeover.
const guestagent::PeerState kGoodPeer = Peer(true, true, true);

// Neither a URL nor an address device is set, so the last branch of snapshot decides. The fifth
// row has one unfit peer beside a good one and is healthy: one peer able to take over is enough.
TEST_F(SnapshotTest, HealthWithoutAURL) {
  struct Case {
    guestagent::Cluster cluster;
    bool healthy;
  } cases[] = {
      // A secondary that a peer could take over from is healthy...
      {Cluster(false, true, true, {kGoodPeer}), true},
      {Cluster(false, true, true, {Peer(true, false, true)}), false},
      {Cluster(false, true, true, {Peer(false, true, true)}), false},
      {Cluster(false, true, true, {Peer(true, true, false)}), false},
      {Cluster(false, true, true, {Peer(true, false, true), kGoodPeer}), true},
      {Cluster(false, true, false, {kGoodPeer}), false},
      {Cluster(false, false, true, {kGoodPeer}), false},
      // ...the primary without a health URL is not.
      {Cluster(true, true, true, {kGoodPeer}), false},
  };
  for (const Case& c : cases) {
    guest_.cluster = c.cluster;
    NodeSnapshot s = Take();
    EXPECT_FALSE(s.err);
    EXPECT_EQ(s.status.healthy, c.healthy);
    EXPECT_EQ(s.url, "");
  }
  EXPECT_EQ(guest_.asked_resource, "pelmor");
}

// The node is healthy because its URL is, although mealie reports "unhealthy": an app's health
// does not enter the node's.
TEST_F(SnapshotTest, ServingListsAppStatesAndTheRestOfTheStatus) {
  guest_.cluster = Cluster(true, true, true, {kGoodPeer});
  cfg_.health_url = "http://10.1.1.1/healthz";
  guest_.url_health = true;
  NodeSnapshot s = Take();
  // Not part of snapshot, so it has to run before the status is encoded for published_name to
  // appear.
  mdnsNames(base::Context::Background(), guest_, s.status);
  EXPECT_TRUE(s.status.healthy);
  EXPECT_EQ(s.url, "http://10.1.1.1/healthz");
  auto json = base::EncodeJson(s.status);
  // Empty fields are left out of the text: files has no health because it is stopped, and
  // other_pelmor is missing because its question failed.
  EXPECT_EQ(*json,
            R"({"node_name":"n1","role":"primary","quorum":{"primary":true,"quorate":true,)"
            R"("connected":1,"diskful":true,"uptodate":true},"healthy":true,"system":"sys-7",)"
            R"("guest_bundle":"2024.05.1","apps":[{"name":"mealie","manifest":"sha256:m",)"
            R"("state":"running","health":"unhealthy"},{"name":"files","manifest":"sha256:f",)"
            R"("state":"stopped"}],"agent_version":"v1.2","published_name":"pelmor.local"})");
  EXPECT_EQ(appLog(s.status.apps), "mealie@sha256:m!unhealthy,files@sha256:f");
  EXPECT_EQ(appLog({}), "");
}

TEST_F(SnapshotTest, TheURLFromTheServiceAddress) {
  guest_.cluster = Cluster(true, true, true, {});
  cfg_.vip_dev = "eth1";
  guest_.url_health = false;
  NodeSnapshot s = Take();
  EXPECT_EQ(s.url, "http://192.168.1.40/healthz");
  EXPECT_FALSE(s.status.healthy);
  cfg_.vip_dev = "eth9";  // the guest's answer is an error: no URL
  EXPECT_EQ(Take().url, "");
}

// url_health stays unset, so the guest's check fails and the host probes the server instead.
TEST_F(SnapshotTest, AGuestThatCannotCheckIsProbedFromTheHost) {
  int status = 204;
  http::testing::TestServer server(
      [&](http::Request&) { return http::Response::Text(status, ""); });
  guest_.cluster = Cluster(true, true, true, {});
  cfg_.health_url = server.Url("/healthz");
  EXPECT_FALSE(Take().status.healthy);  // a 204 is not healthy
  status = 200;
  EXPECT_TRUE(Take().status.healthy);
  // The guest was asked first both times; its failure on the first tick is not remembered for the
  // second.
  EXPECT_EQ(guest_.health_urls.size(), 2u);
  std::shared_ptr<http::Client> client = guest::NewProbeClient();
  // A refused connection and, below, a text that is no URL both count as not ready.
  EXPECT_FALSE(
      guest::HostProbeReady(base::Context::Background(), *client, "http://127.0.0.1:1/healthz"));
  EXPECT_FALSE(guest::HostProbeReady(base::Context::Background(), *client, "not a url"));
}

TEST_F(SnapshotTest, ADisklessNodeIsHealthyWhileQuorate) {
  cfg_.diskless = true;
  cfg_.health_url = "";
  // Not up to date and without peers, this node would fail the rule for a standby, so only the
  // diskless rule can make it healthy.
  guest_.cluster = Cluster(false, true, false, {});
  EXPECT_TRUE(Take().status.healthy);
  guest_.cluster = Cluster(false, false, false, {});
  EXPECT_FALSE(Take().status.healthy);
}

// The cluster is left unset, so the first question fails. What needs no replication state is still
// filled in: the node's name and the two apps that have a manifest.
TEST_F(SnapshotTest, AFailedReplicationQuestion) {
  NodeSnapshot s = Take();
  ASSERT_TRUE(s.err);
  EXPECT_EQ(s.err->message(), "guestfirmware: control channel down");
  EXPECT_FALSE(s.status.healthy);
  ASSERT_EQ(s.status.apps.size(), 2u);
  // Empty even though mealie's unit is active in the fake: without a known serving state the apps
  // are not asked about.
  EXPECT_EQ(s.status.apps[0].state, "");
  EXPECT_EQ(s.status.node_name, "n1");
}

}  // namespace
}  // namespace pelmor::host
