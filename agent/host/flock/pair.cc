/*
 * Turns a decoded mesh into calls on the guest, the forwarder and the rebooter. applyPair decodes
 * the directive and hands reconcileMesh a context with a time budget; reconcileMesh checks the
 * mesh, then sets up the system link, the witness hop and the storage, in that order. The storage
 * step has three forms: a joiner is brought up, a machine that runs alone is rebooted into the
 * mesh, and a serving member is adjusted in place. The mesh is written to the cache after a
 * bring-up or an adjustment, but before a reboot. restoreWitnessHop and warnIfMeshForgotten work
 * from the configuration instead of a directive.
 */
#include "agent/host/flock/pair.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "agent/host/core/beat.h"
#include "agent/host/core/fire_alert.h"
#include "agent/host/machine/guest_spec.h"
#include "agent/host/flock/mesh_cache.h"
#include "agent/host/flock/mesh_target.h"
#include "agent/host/core/status_reader.h"
#include "agent/host/machine/storage_spec.h"
#include "base/json.h"

namespace pelmor::host {
namespace {

// Bounds the whole of reconcileMesh, from the first guest call to the cache write.
constexpr base::Duration kPairBudget = std::chrono::minutes(10);
// Bounds the one status read in warnIfMeshForgotten.
constexpr base::Duration kClusterLimit = std::chrono::seconds(5);
// The open and the resolved alert share this key, so that the second can be matched to the first.
constexpr std::string_view kMeshRecordKey = "mesh-record";

// The system link's fields: the guest keeps its private link's own address, the host's
// neighbour entry and the pod subnet as they are.
guestagent::NetConfig systemLink(const Config& cfg, const api::MeshSpec& mesh) {
  guestagent::NetConfig net;
  net.dev = mesh.system_dev;
  net.cidr = mesh.system_cidr;
  net.vip_dev = cfg.vip_dev;
  // An address already held wins over the configured one, so that pairing does not replace it with
  // the configured value.
  const std::string held = cfg.vip->get();
  net.vip_addr = held.empty() ? cfg.vip_addr : held;
  if (!cfg.witness_tap.empty()) net.priv_dev = cfg.witness_dev;
  net.priv_host_ip = internal::bareIP(cfg.system_host_cidr);
  net.vip_parent = cfg.vip_parent;
  // Derived from the flock id, so that machines with the same flock id compute the same MAC.
  // Without a flock id the node name is used, which ties the MAC to this one machine.
  net.vip_mac = internal::deriveMAC(cfg.flock_id.empty() ? cfg.node : cfg.flock_id, "svc");
  return net;
}

}  // namespace

std::string forwarderRecordPath(const Config& cfg) {
  return cfg.data_folder.Join({cfg.StateDir(), "witness-forwarder.args"});
}

base::Status platformWitness::StartForwarder(const base::Context& ctx,
                                             const platform::ForwarderSpec& spec) {
  // The caller's spec is const, so the record path is set on a copy; a path the caller had filled
  // in is overwritten.
  platform::ForwarderSpec recorded = spec;
  recorded.record = record_;
  return platform::StartForwarder(ctx, units_, recorded);
}

base::Status bringUpWitness(const Config& cfg, const base::Context& ctx, guestMesher& guest,
                            witnessStarter& witness, const std::vector<api::MeshPeer>& members,
                            const api::MeshWitness& w, const base::Logf& logf) {
  // Worked out before the guest is touched, so that a mesh without a usable listen address changes
  // nothing.
  base::Result<std::string> listen = forwarderListen(cfg, members);
  if (!listen) return base::Fail(listen.error());
  // Just the device and its address are set. The other fields keep their defaults, which keeps
  // this call apart from the system link's settings.
  guestagent::NetConfig net;
  net.dev = w.dev;
  net.cidr = w.cidr;
  if (base::Status s = guest.ConfigureNet(ctx, net); !s) {
    return base::Fail(base::Wrapf(s.error(), "pair: configure witness NIC {}", w.dev));
  }
  logf("pair: starting host witness-forwarder {} -> {} (mTLS {})", *listen, w.target,
       w.server_name);
  platform::ForwarderSpec spec;
  spec.binary = cfg.forwarder_bin;
  spec.listen = *listen;
  spec.target = w.target;
  spec.cert = cfg.witness_cert;
  spec.key = cfg.witness_key;
  spec.ca = cfg.witness_ca;
  spec.server_name = w.server_name;
  return witness.StartForwarder(ctx, spec);
}

base::Status reconcileMesh(const Config& cfg, const base::Context& ctx, guestMesher& guest,
                           witnessStarter& witness, GuestRebooter& rebooter,
                           const api::MeshSpec& mesh, const base::Logf& logf) {
  // Nothing is applied before the whole mesh passes: a half-applied mesh leaves the guest's
  // links and the forwarder pointing at a flock whose storage was never set up.
  auto checked = checkMesh(cfg, mesh);
  if (!checked) return base::Fail(checked.error());
  // A reference into `checked`, which therefore has to outlive every use of `target`. The second
  // half of the pair is this node's index in target.peers.
  const drbd::Resource& target = checked->first;
  const bool diskless = target.peers[checked->second].disk.empty();
  const int members = static_cast<int>(mesh.Members().size());

  // An empty device name means that the mesh leaves the system link as it is.
  if (!mesh.system_dev.empty()) {
    if (base::Status s = guest.ConfigureNet(ctx, systemLink(cfg, mesh)); !s) {
      return base::Fail(base::Wrapf(s.error(), "pair: configure {}", mesh.system_dev));
    }
  }
  // Comes before the storage step because the forwarder listens on the address that the DRBD
  // resource has for its diskless peer. A node that is itself diskless skips the hop.
  if (mesh.witness && !diskless) {
    base::Status hop =
        bringUpWitness(cfg, ctx, guest, witness, mesh.Members(), *mesh.witness, logf);
    if (!hop) return hop;
  }
  // An empty list keeps a diskless node from being given promoter units, in the join and the
  // adjust branch alike.
  const std::vector<std::string> promoter = diskless ? std::vector<std::string>{} : cfg.promoter;

  // Tested first: a joiner's own configuration may also name fewer than two diskful peers, and it
  // would otherwise take the reboot branch.
  if (mesh.join) {
    logf("pair: joining as {} (diskless={}) -- fresh bring-up + resync from the primary", cfg.node,
         diskless);
    base::Result<nodestorage::Spec> storage = StorageSpec(cfg, target, diskless, false);
    if (!storage) return base::Fail(storage.error());
    guestagent::BringUpSpec spec;
    spec.storage = std::move(*storage);
    spec.promoter = promoter;
    if (base::Status up = guest.BringUp(ctx, spec); !up) return up;
  } else if (cfg.resource.DiskfulPeers() < 2) {
    logf("pair: {} runs no DRBD; converting to the {}-peer mesh through a guest reboot", cfg.node,
         members);
    // The bring-up inside the reboot builds the replicated volume from this record.
    if (base::Status cached = cacheMesh(cfg, mesh, logf); !cached) return cached;
    // Returns here, so the cache write at the end is not reached; the record was already written
    // above.
    return rebooter.RebootGuest(ctx);
  } else {
    logf("pair: adjusting the serving primary {} in place to the {}-peer mesh", cfg.node, members);
    guestagent::ProvisionRequest req;
    req.resource = target.name;
    req.res_config = *target.Config();
    if (!promoter.empty()) {
      base::Result<std::string> snippet = drbd::ReactorConfig(target.name, promoter);
      if (!snippet) return base::Fail(snippet.error());
      req.reactor_config = std::move(*snippet);
    }
    if (base::Status adjusted = guest.Adjust(ctx, req); !adjusted) return adjusted;
  }
  // Written once the guest has accepted the change. A failed write still fails the pairing,
  // although the guest already runs the new mesh, because the next restart would not find it.
  return cacheMesh(cfg, mesh, logf);
}

api::DirectiveOutcome applyPair(const Config& cfg, const base::Context& ctx, guestMesher& guest,
                                witnessStarter& witness, GuestRebooter& rebooter,
                                const api::Directive& d, const base::Logf& logf) {
  base::Result<api::MeshSpec> mesh = base::DecodeJson<api::MeshSpec>(d.payload);
  if (!mesh) return api::Failed(d.id, "bad mesh payload: " + mesh.error().message());
  logf("directive kind=pair: reconcile {} to a {}-peer mesh (join={})", mesh->resource,
       mesh->Members().size(), mesh->join);
  auto [bounded, cancel] = budget(cfg.beat, ctx, kPairBudget);
  base::Status done = reconcileMesh(cfg, bounded, guest, witness, rebooter, *mesh, logf);
  // Releases the budget on success and failure alike; `done` already holds the result.
  cancel();
  if (!done) {
    logf("directive pair failed: {}", done.error());
    return api::Failed(d.id, done.error().message());
  }
  logf("directive pair applied: node is in the {}-peer mesh", mesh->Members().size());
  return api::Done(d.id);
}

void restoreWitnessHop(const Config& cfg, const base::Context& ctx, guestMesher& guest,
                       witnessStarter& witness, const base::Logf& logf) {
  if (!cfg.mesh || !cfg.mesh->witness || cfg.diskless) return;
  // A node left alone has nobody to be arbitrated against.
  if (cfg.resource.DiskfulPeers() < 2) return;
  base::Status hop =
      bringUpWitness(cfg, ctx, guest, witness, cfg.mesh->Members(), *cfg.mesh->witness, logf);
  if (!hop) {
    logf(
        "WARNING: could not restore the witness hop ({}); this node comes up WITHOUT its cloud "
        "witness vote -- it serves while its peer anchor is up and loses quorum if that peer goes "
        "down. DRBD reports the witness connection down, so it also shows as a lost replica "
        "connection",
        hop.error());
  }
}

notify::Alert meshRecordResolved(const Config& cfg) {
  return notify::Alert{
      std::string(kMeshRecordKey), std::string(notify::kResolved), "",
      "replication is recorded on this machine again",
      fmt::format("machine {} holds the record of its pairing and will put it back at every "
                  "restart.",
                  cfg.node)};
}

void warnIfMeshForgotten(const Config& cfg, const base::Context& ctx, StatusReader& guest,
                         notify::Notifier* n, const base::Logf& logf) {
  // Counts every peer, diskless ones included, unlike DiskfulPeers(). With two or more the alert
  // is resolved without asking the guest.
  if (cfg.resource.peers.size() > 1) {
    fireAlert(ctx, n, logf, meshRecordResolved(cfg));
    return;
  }
  auto [bounded, cancel] = base::WithTimeout(ctx, kClusterLimit);
  base::Result<guestagent::Cluster> cluster = guest.Cluster(bounded, cfg.resource.name);
  cancel();
  // A failed read proves nothing about replication, so it raises no alert, just like an empty peer
  // list.
  if (!cluster || cluster->peers.empty()) return;
  fireAlert(
      ctx, n, logf,
      notify::Alert{
          std::string(kMeshRecordKey), std::string(notify::kOpen), std::string(notify::kWarning),
          "replication will be lost at the next restart",
          fmt::format(
              "machine {} is replicating to {} peer(s), but this machine has no record of that "
              "pairing, so it cannot put it back. The machine is serving and replicating "
              "normally now; the next time its VM restarts it will come back on its own, "
              "replicating to nobody. Ask the cloud to pair this home again -- doing so is safe "
              "and repeatable, and it is what records the mesh here.",
              cfg.node, cluster->peers.size())});
}

}  // namespace pelmor::host
