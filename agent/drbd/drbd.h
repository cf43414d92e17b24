// The DRBD resource text of the household's replicated data volume, and the drbd-reactor
// promoter snippet that starts the serving units on whichever machine holds the primary role.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmor::drbd {

// The peer slots the resource's metadata is created with.
inline constexpr int kMaxPeers = 4;
// The metadata device of every peer with a disk.
inline constexpr std::string_view kMetaDisk = "/dev/mapper/pelmorvol-metadata";

struct Peer {
  std::string name;  // the host name DRBD matches against the machine's own
  int node_id = 0;
  // The replication address, "a.b.c.d:port" (optionally "ipv4 " before it) or
  // "ipv6 [addr]:port": used in the mesh, between the machines with disks, and for the witness on
  // each link to it.
  std::string address;
  std::string disk;  // the backing device; empty for a diskless peer
  // For a peer with a disk in the witness topology: its own address on the link to the witness.
  std::string witness_local;
};

struct Resource {
  std::string name;
  std::string device;       // the same on every peer
  std::vector<Peer> peers;  // every machine, this one included, in the order given

  // The configuration text: a full mesh, or, with exactly one diskless peer and a witness-link
  // address on every peer with a disk, the witness topology. Names, addresses and devices come
  // from other machines and are written into the text, so each is checked first and anything
  // that is not a host name, an address, a /dev/ path or a resource name is refused.
  base::Result<std::string> Config() const;
  int DiskfulPeers() const;
};

// An RFC 1123 host name: dot-separated labels of letters, digits and inner hyphens.
bool ValidHostName(std::string_view s);

// The promoter snippet for `resource`, starting `units` (wanted, in order) on the primary. The
// resource name becomes a bare TOML key and is checked as in Config; unit names must be printable
// ASCII.
base::Result<std::string> ReactorConfig(std::string_view resource,
                                        const std::vector<std::string>& units);

}  // namespace pelmor::drbd
