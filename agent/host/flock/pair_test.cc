/*
 * Runs the pair, unpair, handover and sync directives against one fake that stands for the guest,
 * the forwarder and the rebooter, and checks which calls were made and in what order. The fixtures
 * supply a node "a" that is alone until Serving() gives it a second diskful peer, which decides
 * whether a directive ends in a reboot or an in-place adjustment. The mesh cache and the convert
 * intent are real files in a temporary folder, so tests can read them at the moment of the reboot
 * or block their paths to make a write fail. Nearly every test compares the recorded calls, the
 * files and the directive's outcome together.
 */
#include "agent/host/flock/pair.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "agent/host/flock/handover.h"
#include "agent/host/flock/mesh_cache.h"
#include "agent/host/flock/unpair.h"
#include "agent/host/machine/guest_spec.h"
#include "agent/host/status.h"
#include "base/json.h"
#include "base/strings.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Besides being a path, a non-empty disk is what makes a peer diskful in these meshes.
constexpr char kLV[] = "/dev/mapper/pelmorvol-data";

// The guest, the forwarder and the rebooter as one recorder of calls in order; any call can be
// made to fail by its first word.
class FakeFlock final : public guestMesher,
                        public witnessStarter,
                        public GuestRebooter,
                        public StatusReader,
                        public guestEvictor {
 public:
  // One entry per call, the word, a space and the detail. An empty detail leaves the space, hence
  // "reboot " and "sync " in the expectations.
  std::vector<std::string> calls;
  std::string fail;  // the call's first word that fails
  // Runs before the reboot is recorded, so that a test can look at the files as they are at that
  // moment.
  std::function<void()> on_reboot;
  guestagent::Cluster cluster;
  // When set, Cluster() returns this error instead of `cluster`.
  std::optional<base::Error> cluster_err;
  std::string synced = "synced";

  // The call is recorded even when it is made to fail, so `calls` shows attempts and not just
  // successes.
  base::Status record(std::string word, std::string detail) {
    calls.push_back(word + " " + detail);
    if (word == fail) return base::Fail(base::Error(word + " refused"));
    return {};
  }
  base::Status Adjust(const base::Context&, const guestagent::ProvisionRequest& r) override {
    // Recorded as JSON so that a test can match single fields of the request.
    return record("adjust", *base::EncodeJson(r));
  }
  base::Status BringUp(const base::Context&, const guestagent::BringUpSpec& s) override {
    // Keeps just the three properties the join tests compare, so that the expected strings stay
    // short.
    return record("bringup",
                  fmt::format("diskless={} fresh={} promoter={}", s.storage.resource.diskless,
                              s.storage.resource.fresh_init, s.promoter.size()));
  }
  base::Status ConfigureNet(const base::Context&, const guestagent::NetConfig& n) override {
    return record("net", *base::EncodeJson(n));
  }
  base::Status StartForwarder(const base::Context&, const platform::ForwarderSpec& s) override {
    return record("forwarder", base::Join(platform::internal::forwarderArgs(s), " "));
  }
  base::Status RebootGuest(const base::Context&) override {
    if (on_reboot) on_reboot();
    return record("reboot", "");
  }
  base::Result<guestagent::Cluster> Cluster(const base::Context&, const std::string& r) override {
    // Does not go through record(), so `fail` has no effect here; cluster_err is the way to make
    // this call fail.
    calls.push_back("cluster " + r);
    if (cluster_err) return base::Fail(*cluster_err);
    return cluster;
  }
  // From here to Bundle() the answers are fixed and leave no entry in `calls`; they are there to
  // satisfy StatusReader.
  base::Result<bool> AppActive(const base::Context&, const std::string&) override { return false; }
  base::Result<bool> AppHealth(const base::Context&, const std::string&) override { return false; }
  base::Result<std::string> AppHealthOf(const base::Context&, const std::string&) override {
    return std::string();
  }
  base::Result<std::string> MDNSPublished(const base::Context&) override { return std::string(); }
  base::Result<std::string> MDNSOther(const base::Context&) override { return std::string(); }
  base::Result<std::string> VIP(const base::Context&, const std::string&) override {
    return std::string();
  }
  std::string Bundle() override { return ""; }
  base::Result<std::string> FsSync(const base::Context&) override {
    if (base::Status s = record("sync", ""); !s) return base::Fail(s.error());
    return synced;
  }
  base::Status ReactorEvict(const base::Context&, bool keep_masked, bool unmask) override {
    return record("evict", fmt::format("keep_masked={} unmask={}", keep_masked, unmask));
  }
};

api::MeshPeer Peer(std::string name, int64_t id, bool disk) {
  return {std::move(name), id, fmt::format("10.9.0.{}:7789", id + 1), disk ? kLV : ""};
}

// Leaves join, the system link and the witness unset, so a plain mesh leads to the storage step
// alone.
api::MeshSpec Mesh(std::vector<api::MeshPeer> peers) {
  api::MeshSpec m;
  m.resource = "r0";
  m.device = "/dev/drbd0";
  m.peers = std::move(peers);
  return m;
}

api::MeshWitness Witness() {
  return {"eth3", "10.8.0.2/24", "10.8.0.2:7790", "witness.example:443", "witness.example"};
}

// Node "a" with complete forwarder settings. One FakeFlock plays every role, so that the order of
// calls across guest, forwarder and rebooter shows in a single list.
class PairTest : public ::testing::Test {
 protected:
  PairTest() {
    cfg_.node = "a";
    cfg_.flock_id = "f1";
    // The "state" folder is not created here; the code under test has to make it, and a test can
    // put a file in its place.
    cfg_.mesh_cache = dir_.Path("state/mesh.json");
    // One diskful peer, this node itself: DiskfulPeers() is below 2, so a pairing without join
    // takes the reboot branch.
    cfg_.resource = drbd::Resource{"r0", "/dev/drbd0", {{"a", 0, "10.9.0.1:7789", kLV, ""}}};
    cfg_.promoter = kPromoterUnits;
    cfg_.data_encryption = "auto";
    cfg_.vip_dev = "eth1";
    cfg_.vip_addr = "192.168.1.5/24";
    cfg_.system_host_cidr = "10.77.3.1/24";
    cfg_.forwarder_bin = "/opt/fwd";
    cfg_.witness_cert = "/etc/w.crt";
    cfg_.witness_key = "/etc/w.key";
    cfg_.witness_ca = "/etc/ca.pem";
  }
  // A second diskful peer makes this a replicated node, which moves a pairing without join to the
  // adjust branch.
  void Serving() { cfg_.resource.peers.push_back({"b", 1, "10.9.0.2:7789", kLV, ""}); }
  // Goes in as an encoded payload, so the decoding is exercised too. The three flock_ arguments
  // are the guest, the witness starter and the rebooter.
  api::DirectiveOutcome Pair(const api::MeshSpec& mesh) {
    return applyPair(cfg_, ctx_, flock_, flock_, flock_, {"d1", "pair", *base::EncodeJson(mesh)},
                     log_.log());
  }
  api::DirectiveOutcome Unpair(const api::MeshSpec& mesh) {
    return applyUnpair(cfg_, ctx_, flock_, flock_, flock_,
                       {"d2", "unpair", *base::EncodeJson(mesh)}, log_.log());
  }
  bool Exists(const std::string& path) { return std::filesystem::exists(path); }
  std::string Cached() { return dir_.ReadFile("state/mesh.json"); }

  testing::TempDir dir_;
  Config cfg_;
  FakeFlock flock_;
  testing::LogCapture log_;
  base::Context ctx_ = base::Context::Background();
};

// The guest's bring-up after the reboot builds its volume from the cached mesh, so the file has to
// be complete before RebootGuest is called.
TEST_F(PairTest, ALoneNodeConvertsThroughARebootWithTheMeshAlreadyOnDisk) {
  const api::MeshSpec mesh = Mesh({Peer("a", 0, true), Peer("b", 1, true)});
  std::string at_reboot;
  // Taken inside the reboot call: a cache written afterwards would leave "missing" here, although
  // the file would exist by the end of the test.
  flock_.on_reboot = [&] { at_reboot = Exists(cfg_.mesh_cache) ? Cached() : "missing"; };
  EXPECT_EQ(Pair(mesh), api::Done("d1"));
  EXPECT_THAT(flock_.calls, ElementsAre("reboot "));
  EXPECT_EQ(at_reboot, *base::EncodeJson(mesh));
#ifndef _WIN32  // a Windows file has a protected access list, not mode bits
  // Read and write for the owner and nothing for group or others.
  EXPECT_EQ(std::filesystem::status(cfg_.mesh_cache).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  EXPECT_THAT(log_.Lines(),
              ElementsAre("directive kind=pair: reconcile r0 to a 2-peer mesh (join=false)",
                          "pair: a runs no DRBD; converting to the 2-peer mesh through a guest "
                          "reboot",
                          "directive pair applied: node is in the 2-peer mesh"));
}

// The configuration still names one diskful peer, so this also shows that join is tested before
// the reboot branch.
TEST_F(PairTest, AJoinerBringsItsStorageUpFreshOffAndCachesAfter) {
  api::MeshSpec mesh = Mesh({Peer("b", 0, true), Peer("a", 1, true)});
  mesh.join = true;
  EXPECT_EQ(Pair(mesh), api::Done("d1"));
  // fresh=false: the joiner must not initialise a new volume, since its data comes from the
  // primary by resync.
  EXPECT_THAT(flock_.calls, ElementsAre("bringup diskless=false fresh=false promoter=" +
                                        std::to_string(kPromoterUnits.size())));
  EXPECT_EQ(Cached(), *base::EncodeJson(mesh));
}

TEST_F(PairTest, AServingMemberAdjustsInPlace) {
  Serving();
  const api::MeshSpec mesh = Mesh({Peer("a", 0, true), Peer("b", 1, true), Peer("c", 2, true)});
  EXPECT_EQ(Pair(mesh), api::Done("d1"));
  // One call is enough because this mesh names neither a system device nor a witness.
  ASSERT_EQ(flock_.calls.size(), 1u);
  EXPECT_THAT(flock_.calls[0], HasSubstr(R"(adjust {"resource":"r0","res_config":"resource r0)"));
  EXPECT_THAT(flock_.calls[0], HasSubstr(R"("reactor_config":")"));
  EXPECT_TRUE(Exists(cfg_.mesh_cache));
}

// Storage comes last, so that the links and the forwarder its connections run over are already
// there.
TEST_F(PairTest, TheWitnessHopAndTheSystemLinkComeFirst) {
  Serving();
  api::MeshSpec mesh = Mesh({Peer("a", 0, true), Peer("b", 1, true), Peer("w", 2, false)});
  mesh.system_dev = "eth0";
  mesh.system_cidr = "10.9.0.1/24";
  mesh.witness = Witness();
  EXPECT_EQ(Pair(mesh), api::Done("d1"));
  // Two net calls, the forwarder and the adjustment.
  ASSERT_EQ(flock_.calls.size(), 4u);
  // priv_dev is absent because no witness tap is configured, and the host address has lost its
  // /24.
  EXPECT_EQ(
      flock_.calls[0],
      R"(net {"dev":"eth0","cidr":"10.9.0.1/24","vip_dev":"eth1","vip_addr":"192.168.1.5/24",)"
      R"("priv_host_ip":"10.77.3.1","vip_mac":")" +
          internal::deriveMAC("f1", "svc") + R"("})");
  // The witness link carries just a device and an address; the service address fields belong to
  // the system link's call.
  EXPECT_EQ(flock_.calls[1], R"(net {"dev":"eth3","cidr":"10.8.0.2/24"})");
  EXPECT_THAT(flock_.calls[2],
              HasSubstr("-- /opt/fwd -addr 10.9.0.3:7789 -target witness.example:443 -cert "
                        "/etc/w.crt -key /etc/w.key -ca /etc/ca.pem -servername witness.example"));
  EXPECT_THAT(flock_.calls[3], HasSubstr("adjust "));
}

// The mesh has two diskful members besides this node, since a diskless node with just one is
// refused. The witness is set, yet neither a net nor a forwarder call follows.
TEST_F(PairTest, ADisklessMemberSetsUpNoWitnessHopAndStartsNoPromoter) {
  api::MeshSpec mesh = Mesh({Peer("b", 0, true), Peer("c", 1, true), Peer("a", 2, false)});
  mesh.join = true;
  mesh.witness = Witness();
  EXPECT_EQ(Pair(mesh), api::Done("d1"));
  EXPECT_THAT(flock_.calls, ElementsAre("bringup diskless=true fresh=false promoter=0"));
}

// Each of these is refused before the guest or the forwarder hears anything and before anything
// is recorded.
TEST_F(PairTest, ABadMeshIsRefusedWhole) {
  Serving();
  // Starts from a mesh that names a system link and a witness and applies one edit, so that the
  // refusal can be traced to that edit.
  auto with = [](std::function<void(api::MeshSpec&)> edit) {
    api::MeshSpec m = Mesh({Peer("a", 0, true), Peer("b", 1, true), Peer("w", 2, false)});
    m.system_dev = "eth0";
    m.system_cidr = "10.9.0.1/24";
    m.witness = Witness();
    edit(m);
    return m;
  };
  const std::pair<api::MeshSpec, std::string> cases[] = {
      {with([](auto& m) { (*m.peers)[0].name = "x"; }),
       R"(pair: this node "a" is not in the target mesh)"},
      {with([](auto& m) { (*m.peers)[1].node_id = 0; }),
       "pair: node id 0 is given to more than one member"},
      {with([](auto& m) { (*m.peers)[1].node_id = 32; }),
       R"(pair: member "b" has node id 32, outside 0-31)"},
      {with([](auto& m) { (*m.peers)[1].address = "10.9.0.2:7789; rm -rf"; }),
       "pair: the mesh's resource: "},
      {with([](auto& m) { m.system_cidr = "10.9.0.1"; }),
       R"(pair: system address "10.9.0.1" is not an IPv4 address with prefix)"},
      {with([](auto& m) { m.system_dev = "eth0 up"; }),
       R"(pair: system device "eth0 up" is not an interface name)"},
      {with([](auto& m) { m.witness->target = "witness.example"; }),
       R"(pair: witness target "witness.example" is not host:port)"},
      {with([](auto& m) { m.witness->server_name = "-bad"; }),
       R"(pair: witness server name "-bad" is not a host name)"},
      {with([](auto& m) { (*m.peers)[2].disk = kLV; }),
       "pair: forwarded-witness mesh has no diskless peer to forward to"},
      {with([](auto& m) {
         // Leaves "a" and "b" diskless and "w" as the one diskful member, the count of 1 in the
         // expected message.
         m.join = true;
         m.witness.reset();
         (*m.peers)[0].disk = "";
         (*m.peers)[2].disk = kLV;
         (*m.peers)[1].disk = "";
       }),
       "node a: a diskless node in a mesh with 1 diskful member(s) has nothing to arbitrate "
       "between"},
  };
  for (const auto& [mesh, want] : cases) {
    // Cleared for each case, so that a call left by one mesh is not blamed on the next.
    flock_.calls.clear();
    api::DirectiveOutcome got = Pair(mesh);
    EXPECT_EQ(got.state, "failed") << want;
    EXPECT_THAT(got.detail, HasSubstr(want));
    EXPECT_TRUE(flock_.calls.empty()) << want;
    EXPECT_FALSE(Exists(cfg_.mesh_cache)) << want;
  }
  // Stays cleared for the rest of the test. The unedited mesh is now refused, which puts the cause
  // in the node's configuration and not in the mesh.
  cfg_.witness_ca.clear();
  EXPECT_EQ(Pair(with([](auto&) {})).detail,
            "pair: node lacks witness-forwarder config (bin/cert/key/ca) -- cannot reach the "
            "cloud witness");
  // This mesh has no witness, so the missing CA does not matter and the absent node is what gets
  // reported.
  EXPECT_EQ(Pair(Mesh({})).detail, R"(pair: this node "a" is not in the target mesh)");
  // An array where an object is expected fails in the decoding, before there is any mesh to check.
  EXPECT_THAT(
      applyPair(cfg_, ctx_, flock_, flock_, flock_, {"d9", "pair", "[]"}, log_.log()).detail,
      HasSubstr("bad mesh payload: json: cannot unmarshal array"));
  EXPECT_TRUE(flock_.calls.empty());
}

TEST_F(PairTest, AFailedCacheWriteFailsThePairing) {
  Serving();
  // A plain file named "state" stands where the folder should be, so the cache file cannot be
  // created below it.
  dir_.WriteFile("state", "a file where the folder should be");
  // The failure comes at the last step: the guest has been adjusted by then and the directive
  // still reports "failed".
  api::DirectiveOutcome got = Pair(Mesh({Peer("a", 0, true), Peer("b", 1, true)}));
  EXPECT_EQ(got.state, "failed");
  EXPECT_THAT(got.detail, HasSubstr("persist the mesh to " + cfg_.mesh_cache + ": "));
  EXPECT_THAT(log_.Lines(), ::testing::Contains(HasSubstr("-- FAILING the pairing.")));
}

TEST_F(PairTest, TheCachedMeshIsReadBackOrIgnoredWithAReason) {
  // A separate log, so that the exact list at the end holds what cachedMesh wrote and nothing from
  // cacheMesh.
  testing::LogCapture quiet;
  // A missing file is the ordinary state of a node that was not paired, so it gives no mesh and no
  // log line.
  EXPECT_FALSE(cachedMesh(cfg_, quiet.log()));
  EXPECT_TRUE(quiet.Lines().empty());
  // Holds two entries named "a", with ids 1 and 2; the mesh is still read back whole, with three
  // peers.
  const api::MeshSpec mesh = Mesh({Peer("b", 0, true), Peer("a", 1, true), Peer("a", 2, false)});
  ASSERT_TRUE(cacheMesh(cfg_, mesh, log_.log()));
  auto got = cachedMesh(cfg_, quiet.log());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, mesh);
  EXPECT_EQ(got->first.peers.size(), 3u);
  // Cut-off JSON: the cache is ignored with a logged reason instead of stopping the caller.
  dir_.WriteFile("state/mesh.json", "{");
  EXPECT_FALSE(cachedMesh(cfg_, quiet.log()));
  // A well-formed mesh without this node. cacheMesh accepts it, and the membership check happens
  // on reading.
  ASSERT_TRUE(cacheMesh(cfg_, Mesh({Peer("b", 0, true)}), log_.log()));
  EXPECT_FALSE(cachedMesh(cfg_, quiet.log()));
  // Exactly two lines: neither the missing file nor the good read logged anything.
  EXPECT_THAT(quiet.Lines(),
              ElementsAre(HasSubstr("mesh cache at " + cfg_.mesh_cache + " is unusable ("),
                          "mesh cache at " + cfg_.mesh_cache +
                              R"( does not name this node (pair: this node "a" is not in the )"
                              "target mesh); bringing up on the configured PEERS mesh"));
}

TEST_F(PairTest, TheForgottenMeshAlert) {
  struct Raised : notify::Notifier {
    std::vector<notify::Alert> alerts;
    base::Status Notify(const base::Context&, const notify::Alert& a) override {
      alerts.push_back(a);
      return {};
    }
  } n;
  // One default peer will do, since the alert uses the number of peers and not their contents.
  flock_.cluster.peers.resize(1);
  warnIfMeshForgotten(cfg_, ctx_, flock_, &n, log_.log());
  // The configuration now has two peers, so the second call sends the resolved alert even though
  // the fake cluster has not changed.
  Serving();
  warnIfMeshForgotten(cfg_, ctx_, flock_, &n, log_.log());
  ASSERT_EQ(n.alerts.size(), 2u);
  EXPECT_EQ(n.alerts[0].kind, "open");
  EXPECT_THAT(n.alerts[0].body, HasSubstr("machine a is replicating to 1 peer(s)"));
  EXPECT_EQ(n.alerts[1].kind, "resolved");
  EXPECT_EQ(n.alerts[1].key, "mesh-record");
}

// A replicated node whose cluster meets every condition for a removal, so that a test can switch
// off a single flag and see it refused.
class UnpairTest : public PairTest {
 protected:
  UnpairTest() {
    Serving();
    flock_.cluster.primary = flock_.cluster.quorate = true;
    flock_.cluster.diskful = flock_.cluster.uptodate = true;
  }
};

// The refusals come in stages: a joiner is turned away before the cluster is read, the other two
// after one read.
TEST_F(UnpairTest, RefusalsBeforeAnythingChanges) {
  api::MeshSpec joiner = Mesh({Peer("a", 0, true)});
  joiner.join = true;
  EXPECT_EQ(Unpair(joiner).detail, "unpair: a removal names a surviving member, never a joiner");
  EXPECT_TRUE(flock_.calls.empty());
  // The other flags stay true, so the message shows which condition failed.
  flock_.cluster.primary = false;
  EXPECT_EQ(Unpair(Mesh({Peer("a", 0, true)})).detail,
            "unpair: refused -- the remaining member must be serving and UpToDate, and this "
            "machine is primary=false quorate=true diskful=true uptodate=true");
  flock_.cluster_err = base::Error("i/o timeout");
  EXPECT_EQ(Unpair(Mesh({Peer("a", 0, true)})).detail, "unpair: read the cluster: i/o timeout");
  // Two reads for three requests: the joiner caused none, and no adjustment or reboot followed.
  EXPECT_THAT(flock_.calls, ElementsAre("cluster r0", "cluster r0"));
  EXPECT_FALSE(Exists(cfg_.mesh_cache));
  EXPECT_FALSE(Exists(convertIntentPath(cfg_)));
}

// With one diskful member left there is nothing to replicate, so the node turns its volume back
// through a reboot. Both files have to be there before it starts.
TEST_F(UnpairTest, AnEndedFlockRecordsTheIntentAndTheMeshThenReboots) {
  const api::MeshSpec mesh = Mesh({Peer("a", 0, true), Peer("w", 2, false)});
  std::string at_reboot;
  // Joins the intent file and the mesh cache into one string, so that a single comparison proves
  // both were on disk at the reboot.
  flock_.on_reboot = [&] { at_reboot = dir_.ReadFile("state/mesh.json.convert") + Cached(); };
  EXPECT_EQ(Unpair(mesh), api::Done("d2"));
  EXPECT_THAT(flock_.calls, ElementsAre("cluster r0", "reboot "));
  EXPECT_EQ(at_reboot, "disable\n" + *base::EncodeJson(mesh));
  // The intent outlives the directive, because the bring-up after the reboot is what reads it. The
  // trailing newline in the file is trimmed.
  EXPECT_EQ(convertIntent(cfg_), "disable");

  // With "a" diskless and "b" keeping the disk, this machine would have no data to carry on with.
  const api::MeshSpec diskless_self = Mesh({Peer("a", 0, false), Peer("b", 1, true)});
  EXPECT_EQ(Unpair(diskless_self).detail, "unpair: a diskless machine has no volume to keep alone");
}

// Two diskful members remain, so replication goes on: one cluster read, one adjustment, and no
// intent, which would ask the next bring-up to convert the volume.
TEST_F(UnpairTest, AStillFlockAdjustsInPlaceWithoutIntent) {
  const api::MeshSpec mesh = Mesh({Peer("a", 0, true), Peer("b", 1, true), Peer("w", 2, false)});
  EXPECT_EQ(Unpair(mesh), api::Done("d2"));
  ASSERT_EQ(flock_.calls.size(), 2u);
  EXPECT_THAT(flock_.calls[1], HasSubstr("adjust "));
  EXPECT_FALSE(Exists(convertIntentPath(cfg_)));
  EXPECT_EQ(Cached(), *base::EncodeJson(mesh));
}

// A failure at each write leaves a node that comes up: with no intent the old replicated mesh is
// kept; an intent without the new mesh is dropped by the next bring-up, which still sees the
// replicated mesh.
TEST_F(UnpairTest, AFailureAtEachWriteLeavesANodeThatComesUp) {
  const api::MeshSpec mesh = Mesh({Peer("a", 0, true), Peer("w", 2, false)});
  // A folder with a file in it at the intent's path makes the write fail.
  std::filesystem::create_directories(dir_.Path("state/mesh.json.convert"));
  dir_.WriteFile("state/mesh.json.convert/x", "");
  api::DirectiveOutcome no_intent = Unpair(mesh);
  EXPECT_THAT(no_intent.detail,
              HasSubstr("persist the convert intent to " + convertIntentPath(cfg_) + ": "));
  // The intent is written first, so its failure leaves the mesh cache untouched.
  EXPECT_FALSE(Exists(cfg_.mesh_cache));
  std::filesystem::remove_all(dir_.Path("state/mesh.json.convert"));

  // The intent lands, the mesh does not: the resource stays replicated and the intent goes.
  std::filesystem::create_directories(dir_.Path("state/mesh.json/x"));
  // Now the folder sits at the cache path, so the intent is written and the mesh is not.
  api::DirectiveOutcome no_mesh = Unpair(mesh);
  EXPECT_THAT(no_mesh.detail, HasSubstr("persist the mesh to "));
  EXPECT_EQ(convertIntent(cfg_), "disable");
  // The resource still has two diskful peers, so the intent is dropped and its file removed;
  // acting on it would take apart a volume that is still replicated.
  EXPECT_EQ(intentForBringUp(cfg_, cfg_.resource, log_.log()), "");
  EXPECT_FALSE(Exists(convertIntentPath(cfg_)));
  EXPECT_THAT(log_.Lines(), ::testing::Contains("storage: dropping a convert intent \"disable\" "
                                                "that a replicated mesh overrides"));
  // Covers both attempts: neither got as far as the reboot.
  EXPECT_THAT(flock_.calls, ::testing::Not(::testing::Contains("reboot ")));
}

TEST(ConvertIntent, ReadTrimmedAndClearedWhenMissing) {
  testing::TempDir dir;
  Config cfg;
  cfg.mesh_cache = dir.Path("mesh.json");
  // A missing file reads as an empty intent, and clearing it succeeds, so callers need not look
  // for the file first.
  EXPECT_EQ(convertIntent(cfg), "");
  EXPECT_TRUE(clearConvertIntent(cfg));
  dir.WriteFile("mesh.json.convert", " \n disable \n\n");
  EXPECT_EQ(convertIntent(cfg), "disable");
  dir.WriteFile("mesh.json.convert", "");
  // An empty file means the same as no file.
  EXPECT_EQ(convertIntent(cfg), "");
  // A lone resource carries it.
  dir.WriteFile("mesh.json.convert", "disable\n");
  drbd::Resource lone{"r0", "/dev/drbd0", {{"a", 0, "10.9.0.1:7789", kLV, ""}}};
  // With a single peer the intent is returned and stays on disk until it is cleared, the opposite
  // of the replicated case.
  EXPECT_EQ(intentForBringUp(cfg, lone, base::Logf::Discard()), "disable");
  EXPECT_TRUE(clearConvertIntent(cfg));
  EXPECT_EQ(convertIntent(cfg), "");
}

// A sync comes before the eviction except for "unmask", which has nothing to flush since it gives
// the node its role back. A failed sync does not stop the handover, but a failed eviction fails
// it. Modes are matched by case, so "Unmask" is refused without a call.
TEST_F(PairTest, HandoverModesAndSync) {
  struct Case {
    std::string payload;
    std::string fail;
    std::vector<std::string> calls;
    std::string state;
  };
  const Case cases[] = {
      {"", "", {"sync ", "evict keep_masked=false unmask=false"}, "done"},
      {"keep-masked", "", {"sync ", "evict keep_masked=true unmask=false"}, "done"},
      {"unmask", "", {"evict keep_masked=false unmask=true"}, "done"},
      {"", "sync", {"sync ", "evict keep_masked=false unmask=false"}, "done"},
      {"", "evict", {"sync ", "evict keep_masked=false unmask=false"}, "failed"},
      {"Unmask", "", {}, "failed"},
  };
  for (const Case& c : cases) {
    flock_.calls.clear();
    flock_.fail = c.fail;
    api::DirectiveOutcome got =
        applyHandover(cfg_, ctx_, flock_, {"h", "handover", c.payload}, log_.log());
    EXPECT_EQ(got.state, c.state) << c.payload << "/" << c.fail;
    EXPECT_EQ(flock_.calls, c.calls) << c.payload << "/" << c.fail;
  }
  EXPECT_EQ(applyHandover(cfg_, ctx_, flock_, {"h", "handover", "Unmask"}, log_.log()).detail,
            R"(unknown handover mode "Unmask")");

  flock_.fail = "";
  // A skipped sync counts as done, and the guest's text is passed on as the outcome's detail.
  flock_.synced = "skipped: data volume not mounted here";
  EXPECT_EQ(applySync(cfg_, ctx_, flock_, {"s", "sync", ""}, log_.log()),
            api::Done("s", "skipped: data volume not mounted here"));
  // For the sync directive the flush is the whole job, so the same refusal that a handover passes
  // over is a failure here.
  flock_.fail = "sync";
  EXPECT_EQ(applySync(cfg_, ctx_, flock_, {"s", "sync", ""}, log_.log()),
            api::Failed("s", "sync refused"));
}

}  // namespace
}  // namespace pelmor::host
