// The node status: what the observe loop reports to the controller about this machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace pelmor::api {

// The guest's replication state as the status carries it.
struct Quorum {
  bool primary = false;
  bool quorate = false;
  std::int64_t connected = 0;
  bool diskful = false;
  bool uptodate = false;
};
PELMOR_JSON_FIELDS(Quorum, (primary, "primary"), (quorate, "quorate"), (connected, "connected"),
                   (diskful, "diskful"), (uptodate, "uptodate"));

struct AppStatus {
  std::string name;
  std::string manifest;  // the installed manifest's identity
  std::string state;     // "running", "stopped", or empty when unknown
  std::string health;    // the guest's health word for a running app, or empty
};
PELMOR_JSON_FIELDS(AppStatus, (name, "name"), (manifest, "manifest"), (state, "state", kOmitEmpty),
                   (health, "health", kOmitEmpty));

struct OverlayStatus {
  bool up = false;
  bool relayed = false;
  std::int64_t peers_up = 0;
};
PELMOR_JSON_FIELDS(OverlayStatus, (up, "up"), (relayed, "relayed", kOmitEmpty),
                   (peers_up, "peers_up", kOmitEmpty));

struct NodeStatus {
  std::string node_name;
  std::string role;
  Quorum quorum;
  bool healthy = false;
  std::string tenant;
  std::string system;
  std::string guest_bundle;
  std::vector<AppStatus> apps;
  std::string agent_version;
  std::string published_name;
  std::string other_pelmor;
  std::optional<OverlayStatus> overlay;
};
PELMOR_JSON_FIELDS(NodeStatus, (node_name, "node_name"), (role, "role"), (quorum, "quorum"),
                   (healthy, "healthy"), (tenant, "tenant", kOmitEmpty),
                   (system, "system", kOmitEmpty), (guest_bundle, "guest_bundle", kOmitEmpty),
                   (apps, "apps", kOmitEmpty), (agent_version, "agent_version", kOmitEmpty),
                   (published_name, "published_name", kOmitEmpty),
                   (other_pelmor, "other_pelmor", kOmitEmpty), (overlay, "overlay", kOmitEmpty));

}  // namespace pelmor::api
