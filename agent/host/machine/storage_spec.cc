/*
 * Builds the node-storage specification of one machine from its configuration, the DRBD resource
 * and its role. A diskful machine gets one data tier, and a diskless one gets none. The number of
 * diskful peers decides whether the volume is replicated, and so which device is used. Errors
 * carry the node's name, and the finished specification is validated before it is returned.
 */
#include "agent/host/machine/storage_spec.h"

namespace pelmor::host {

namespace {

// The data tier every diskful machine builds.
nodestorage::Tier DataTier(const Config& config) {
  return nodestorage::Tier{.name = "data",
                           .device = "/dev/vdb",
                           .vg = "pelmorvol",
                           .lv = "data",
                           .meta_lv = "metadata",
                           .mode = config.data_encryption};
}

}  // namespace

base::Result<nodestorage::Spec> StorageSpec(const Config& config, const drbd::Resource& resource,
                                            bool diskless, bool fresh_init) {
  const int diskful = resource.DiskfulPeers();
  if (diskless && diskful < 2) {
    return base::Fail(base::Errorf(
        "node {}: a diskless node in a mesh with {} diskful member(s) has nothing to arbitrate "
        "between",
        config.node, diskful));
  }
  base::Result<std::string> text = resource.Config();
  if (!text) return base::Fail(base::Wrapf(text.error(), "node {}", config.node));

  nodestorage::Spec spec;
  spec.resource.name = resource.name;
  spec.resource.device = resource.device;
  // Witnesses do not count: one diskful node beside a witness has no second copy, so it is not
  // replicated.
  spec.resource.replicated = diskful >= 2;
  spec.resource.config = *text;
  spec.resource.diskless = diskless;
  spec.resource.max_peers = drbd::kMaxPeers;
  // A diskless node has no volume to initialise, so the flag is dropped for it whatever the caller
  // passed.
  spec.resource.fresh_init = fresh_init && !diskless;

  if (!diskless) {
    nodestorage::Tier tier = DataTier(config);
    const std::string lv_device = tier.Mapper();
    spec.tiers = std::vector<nodestorage::Tier>{tier};
    // Without replication the logical volume is used directly and the DRBD device is left out.
    if (!spec.resource.replicated) spec.resource.device = lv_device;
    for (const drbd::Peer& peer : resource.peers) {
      // Only this node's own entry is compared; an empty disk passes.
      if (peer.name == config.node && !peer.disk.empty() && peer.disk != lv_device) {
        return base::Fail(base::Errorf(
            "node {}: the seam builds {} but {} attaches {} -- every diskful node runs on the one "
            "LV",
            config.node, lv_device, resource.name, peer.disk));
      }
    }
  }
  if (base::Status valid = nodestorage::Validate(spec); !valid) {
    return base::Fail(base::Wrapf(valid.error(), "node {}", config.node));
  }
  return spec;
}

}  // namespace pelmor::host
