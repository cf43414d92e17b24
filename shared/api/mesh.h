// The flock's replication mesh as the controller sends it with "pair" and "unpair", and as the
// host keeps it in its mesh cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace pelmor::api {

// One member of the flock, this machine included.
struct MeshPeer {
  std::string name;  // this machine's entry carries its NODE name
  std::int64_t node_id = 0;
  std::string address;  // DRBD address and port
  std::string disk;     // empty for a diskless member

  friend bool operator==(const MeshPeer&, const MeshPeer&) = default;
};
PELMOR_JSON_FIELDS(MeshPeer, (name, "name"), (node_id, "node_id"), (address, "address"),
                   (disk, "disk", kOmitEmpty));

// The forwarded hop to the flock's quorum witness.
struct MeshWitness {
  std::string dev;          // the guest's device for the hop
  std::string cidr;         // its address with prefix
  std::string local_addr;   // where each diskful member's DRBD reaches the witness from
  std::string target;       // where the host's forwarder carries the connection
  std::string server_name;  // the name the target's certificate must carry

  friend bool operator==(const MeshWitness&, const MeshWitness&) = default;
};
PELMOR_JSON_FIELDS(MeshWitness, (dev, "dev"), (cidr, "cidr"), (local_addr, "local_addr"),
                   (target, "target"), (server_name, "server_name"));

struct MeshSpec {
  std::string resource;  // DRBD resource name
  std::string device;    // DRBD device path in the guest
  // Every member; absent writes null.
  std::optional<std::vector<MeshPeer>> peers;
  bool join = false;  // this machine joins a flock that already serves
  std::string system_dev;
  std::string system_cidr;
  std::optional<MeshWitness> witness;

  const std::vector<MeshPeer>& Members() const {
    static const std::vector<MeshPeer> kNone;
    return peers ? *peers : kNone;
  }
  friend bool operator==(const MeshSpec&, const MeshSpec&) = default;
};
PELMOR_JSON_FIELDS(MeshSpec, (resource, "resource"), (device, "device"), (peers, "peers"),
                   (join, "join"), (system_dev, "system_dev", kOmitEmpty),
                   (system_cidr, "system_cidr", kOmitEmpty), (witness, "witness", kOmitEmpty));

}  // namespace pelmor::api
