// The replicated data resource as the host's configuration and the flock's mesh hold it.
#pragma once

#include <string>
#include <vector>

namespace pelmor::drbd {

struct Peer {
  std::string name;
  int node_id = 0;            // the peer's 0-based position in the resource's list
  std::string address;        // host:port of its replication link
  std::string disk;           // its backing device; empty for a diskless member (a witness)
  std::string witness_local;  // the address a diskful peer uses towards a local witness

  friend bool operator==(const Peer&, const Peer&) = default;
};

struct Resource {
  std::string name;
  std::string device;
  std::vector<Peer> peers;

  friend bool operator==(const Resource&, const Resource&) = default;
};

}  // namespace pelmor::drbd
