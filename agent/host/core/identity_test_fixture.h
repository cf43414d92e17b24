// What the identity's tests on both systems and its Linux tests share.
#pragma once

#include "agent/host/core/identity.h"
#include "testing/temp_dir.h"

namespace pelmor::host {

// The configuration of a node whose data folder is `dir`, with nothing set in its environment.
inline Config ConfigIn(const pelmor::testing::TempDir& dir) {
  MapEnvironment env;
  return ConfigFromEnv(env, DataFolder::Linux(dir.path()));
}

}  // namespace pelmor::host
