// This machine's node id and its flock's id and name: minted once, recorded in the state folder
// and read back on every later start.
#pragma once

#include <string>

#include "agent/host/core/config.h"
#include "agent/host/core/data_folder.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::host {

struct Identity {
  std::string node_id;
  std::string flock_id;
  std::string flock_name;
};

namespace internal {

// The identity recorded in `folder` (files node-id, flock-id, flock-name), each value trimmed and
// empty when its file cannot be read.
Identity recordedIdentity(const DataFolder& paths, const std::string& folder);

// A Node that is empty or "guest" takes the node id; an empty FlockID or FlockName takes the
// identity's.
Config applyIdentity(Config config, const Identity& identity);

// "pelmor-node-" and 6 lower-case hexadecimal digits.
base::Result<std::string> newNodeID();
// A random version-4 UUID in lower case.
base::Result<std::string> newFlockID();

}  // namespace internal

// Mints what is not yet recorded (unless NODE is set in `env` or there is no assignment cache),
// records it and applies it. Concurrent first starts, in one process or several, mint one
// identity.
base::Result<Config> mintIdentity(const Config& config, const Environment& env,
                                  const base::Logf& log);

}  // namespace pelmor::host
