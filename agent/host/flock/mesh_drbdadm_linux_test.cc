// The pairing's meshes read by Debian's drbd-utils, in UTS namespaces of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/host/flock/mesh_target.h"
#include "base/process.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

constexpr char kLV[] = "/dev/mapper/pelmorvol-data";

api::MeshSpec Mesh(std::vector<api::MeshPeer> peers, bool witness) {
  api::MeshSpec m;
  m.resource = "r0";
  m.device = "/dev/drbd0";
  m.peers = std::move(peers);
  if (witness) {
    m.witness =
        api::MeshWitness{"eth3", "10.8.0.2/24", "10.8.0.2:7790", "w.example:443", "w.example"};
  }
  return m;
}

// Each mesh the pairing accepts is a resource text drbd-utils reads, on the machine named as
// each of its members (a UTS namespace per run).
TEST(MeshDrbdadm, EveryAcceptedMeshParses) {
  if (geteuid() != 0 || !base::LookPath("drbdadm") || !base::LookPath("unshare")) {
    PELMOR_SKIP_WITHOUT_PEER("root, unshare and drbd-utils are needed");
  }
  const api::MeshPeer a{"node-a", 0, "10.9.0.1:7789", kLV}, b{"node-b", 1, "10.9.0.2:7789", kLV},
      w{"wit", 2, "10.9.0.3:7789", ""};
  const std::pair<std::string, api::MeshSpec> cases[] = {
      {"two with disks", Mesh({a, b}, false)},
      {"two and a witness", Mesh({a, b, w}, true)},
      {"two and a diskless member", Mesh({a, b, w}, false)},
      {"alone with the witness still listed", Mesh({a, w}, true)},
  };
  Config cfg;
  cfg.forwarder_bin = "/opt/fwd";
  cfg.witness_cert = "/etc/w.crt";
  cfg.witness_key = "/etc/w.key";
  cfg.witness_ca = "/etc/ca.pem";
  cfg.data_encryption = "auto";
  testing::TempDir dir;
  for (const auto& [what, mesh] : cases) {
    for (const api::MeshPeer& self : mesh.Members()) {
      cfg.node = self.name;
      auto target = checkMesh(cfg, mesh);
      ASSERT_TRUE(target) << what << ": " << target.error().message();
      auto text = target->first.Config();
      ASSERT_TRUE(text) << what;
      dir.WriteFile("r0.res", *text);
      // The node's name is the namespace's host name; the resource file rides as an argument.
      base::RunResult dumped = base::Run(
          base::Context::Background(),
          {"unshare", "--uts", "/bin/sh", "-c", "hostname \"$1\" && exec drbdadm -c \"$2\" dump r0",
           "sh", self.name, dir.Path("r0.res")});
      EXPECT_TRUE(dumped.ok()) << what << " as " << self.name << ": " << dumped.output << "\n"
                               << *text;
    }
  }
}

}  // namespace
}  // namespace pelmor::host
