// One app of a converge: its manifest, its rendered quadlet files and whether it was held back.
#pragma once

#include <string>
#include <vector>

#include "agent/quadlet/quadlet.h"
#include "shared/manifest/manifest.h"

namespace pelmor::guestagent::internal {

struct convergedApp {
  std::string name;
  manifest::Manifest m;
  quadlet::Rendered r;
  bool skip = false;  // its preparation failed, so it is not started
};

// The renderings folded in list order: files and image references united, unit lists joined.
// `merged` takes every app, `started` only those not skipped.
quadlet::Rendered merged(const std::vector<convergedApp>& apps);
quadlet::Rendered started(const std::vector<convergedApp>& apps);

}  // namespace pelmor::guestagent::internal
