// Home Assistant's stand-in image on this machine's podman: Debian's python3 and sqlite3 with the
// libraries they load, busybox's sh, and the s6 entrypoint and service tree Home Assistant's
// image carries, imported into a
// podman storage of the fixture's own (so that tests never see or change the machine's images)
// under a container configuration that runs on this machine (runc, explicit limits).
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "testing/temp_dir.h"

namespace pelmor::testing {

class HassStandIn {
 public:
  // The image with the service's run script, and one without it.
  static constexpr char kImage[] = "localhost/pelmor-test/home-assistant:stand-in";
  static constexpr char kImageWithoutRun[] = "localhost/pelmor-test/home-assistant:no-run";
  // What the run script says, so that a test can tell it was the image's: it starts the
  // stand-in's server (kServerPath).
  static constexpr char kRunScript[] =
      "#!/bin/sh\n# the stand-in's own run script\nexec python3 /stand-in/home_assistant.py\n";
  // Home Assistant's API as far as the system asks it, on port 8123 of the container's network:
  // its front page without a token (200, as the real frontend answers a plain health probe),
  // the token exchange for the control token in /pelmor/token (401 for any other), the config
  // (RUNNING), the recorder hold (always held) and events, each with an access token it handed
  // out (else 401). At its start it makes the recorder database in /config when there is none
  // (schema 43 and some 3000 rows), as Home Assistant's recorder would.
  static constexpr char kServerPath[] = "/stand-in/home_assistant.py";
  // The command an image built from BuildRoot's folder starts with: s6's entrypoint.
  static constexpr char kEntrypoint[] = "/init";

  // The image's files under `root`, with the service's run script or without it.
  static base::Status BuildRoot(const base::Context& ctx, const std::string& root, bool with_run);

  // Builds both images and points this process's podman at the fixture's storage through
  // CONTAINERS_CONF and CONTAINERS_STORAGE_CONF: call it before any thread starts. Fails with
  // what is missing (root, podman, runc, busybox, python3, sqlite3).
  static base::Result<std::unique_ptr<HassStandIn>> Make(const base::Context& ctx);
  // The image as an installed manifest names it: "localhost/pelmor-test/home-assistant@sha256:...".
  const std::string& pinned() const { return pinned_; }

  // Removes the storage; the environment keeps pointing at it.
  ~HassStandIn();
  HassStandIn(const HassStandIn&) = delete;
  HassStandIn& operator=(const HassStandIn&) = delete;

 private:
  HassStandIn() = default;
  TempDir dir_;
  std::string pinned_;
};

}  // namespace pelmor::testing
