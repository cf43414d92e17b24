/*
 * Applies a directive that shrinks a replication mesh around the member that stays. The payload is
 * decoded and checked against the configuration, then the guest's live cluster state must allow
 * the change before anything is altered. The count of members with a disk then picks the path: two
 * or more adjust the running guest and record the mesh afterwards, fewer go through endFlock,
 * which records first and reboots last.
 */
#include "agent/host/flock/unpair.h"

#include <fmt/format.h>

#include <chrono>

#include "agent/host/core/beat.h"
#include "agent/host/flock/mesh_cache.h"
#include "agent/host/flock/mesh_target.h"
#include "agent/host/core/status_reader.h"
#include "base/json.h"

namespace pelmor::host {
namespace {

constexpr base::Duration kUnpairBudget = std::chrono::minutes(10);
// Bounds the one status read, so that a guest that does not answer fails the directive instead of
// holding it.
constexpr base::Duration kClusterLimit = std::chrono::seconds(5);

// The flock has ended: the intent goes down before the mesh, so that a failure or a stop between
// the two never leaves an unreplicated mesh on disk without the intent to drop the node's DRBD
// metadata (every storage run would refuse such a node). A bring-up carries the intent only
// while the recorded mesh leaves this node unreplicated.
base::Status endFlock(const Config& cfg, const base::Context& ctx, GuestRebooter& rebooter,
                      const api::MeshSpec& mesh, const base::Logf& logf) {
  logf(
      "unpair: the flock has ended; {} keeps the volume alone -- recording it and rebooting the "
      "guest to drop DRBD",
      cfg.node);
  if (base::Status intent = writeConvertIntent(cfg, "disable"); !intent) return intent;
  // bringUp picks up this record through withCachedMesh and the intent through carryConvertIntent,
  // so both must be on disk before the reboot; a failure here returns without rebooting.
  if (base::Status cached = cacheMesh(cfg, mesh, logf); !cached) return cached;
  return rebooter.RebootGuest(ctx);
}

}  // namespace

api::DirectiveOutcome applyUnpair(const Config& cfg, const base::Context& ctx, guestMesher& guest,
                                  StatusReader& status, GuestRebooter& rebooter,
                                  const api::Directive& d, const base::Logf& logf) {
  base::Result<api::MeshSpec> mesh = base::DecodeJson<api::MeshSpec>(d.payload);
  if (!mesh) return api::Failed(d.id, "bad mesh payload: " + mesh.error().message());
  if (mesh->join) {
    return api::Failed(d.id, "unpair: a removal names a surviving member, never a joiner");
  }
  auto checked = checkMesh(cfg, *mesh);
  if (!checked) return api::Failed(d.id, checked.error().message());
  const drbd::Resource& target = checked->first;
  logf("directive kind=unpair: reconcile {} to the {}-peer mesh that remains", mesh->resource,
       mesh->Members().size());

  auto [asking, asked] = base::WithTimeout(ctx, kClusterLimit);
  base::Result<guestagent::Cluster> cluster = status.Cluster(asking, cfg.resource.name);
  asked();
  if (!cluster) return api::Failed(d.id, "unpair: read the cluster: " + cluster.error().message());
  // Checked ahead of both paths, so a refusal leaves the recorded mesh and the guest untouched.
  // One false flag is enough to refuse.
  if (!cluster->primary || !cluster->quorate || !cluster->diskful || !cluster->uptodate) {
    return api::Failed(
        d.id, fmt::format("unpair: refused -- the remaining member must be serving and UpToDate, "
                          "and this machine is primary={} quorate={} diskful={} uptodate={}",
                          cluster->primary, cluster->quorate, cluster->diskful, cluster->uptodate));
  }

  auto [bounded, cancel] = budget(cfg.beat, ctx, kUnpairBudget);
  // Ends the budget on every return below; it holds a reference, so it must stay declared after
  // cancel.
  struct EndBudget {
    base::CancelFunc& end;
    ~EndBudget() { end(); }
  } end_budget{cancel};

  // Counts disks, not members: one diskful and one diskless member give 1 and end the flock
  // although two members remain, while two diskful members give 2 and stay in place.
  const int diskful = target.DiskfulPeers();
  if (diskful < 2) {
    if (target.peers[checked->second].disk.empty()) {
      return api::Failed(d.id, "unpair: a diskless machine has no volume to keep alone");
    }
    if (base::Status ended = endFlock(cfg, bounded, rebooter, *mesh, logf); !ended) {
      logf("directive unpair failed: {}", ended.error());
      return api::Failed(d.id, ended.error().message());
    }
    logf("directive unpair applied: {} runs its volume alone", cfg.node);
    return api::Done(d.id);
  }

  logf("unpair: still a flock ({} diskful members); adjusting {} in place", diskful, cfg.node);
  guestagent::ProvisionRequest req;
  req.resource = target.name;
  req.res_config = *target.Config();
  if (!cfg.promoter.empty()) {
    base::Result<std::string> snippet = drbd::ReactorConfig(target.name, cfg.promoter);
    if (!snippet) return api::Failed(d.id, snippet.error().message());
    req.reactor_config = std::move(*snippet);
  }
  // The guest changes before the record does: when the adjustment fails, the mesh cache still
  // holds what it held before.
  if (base::Status adjusted = guest.Adjust(bounded, req); !adjusted) {
    return api::Failed(d.id, adjusted.error().message());
  }
  if (base::Status cached = cacheMesh(cfg, *mesh, logf); !cached) {
    return api::Failed(d.id, cached.error().message());
  }
  return api::Done(d.id);
}

}  // namespace pelmor::host
