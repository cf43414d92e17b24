// The household's broker as the tests run it: the guest system's own mosquitto (taken from the
// guest's root, tests/guest/build-guest-root), either run on this machine with that root's loader
// and libraries, or as an image made of its program, its clients and their libraries, with the
// broker's user made 1883 as in the product's image, imported into a podman store of the test's
// own.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pelmor::testing {

// The management listener's port in the rendered configuration, and a read-only route of its
// HTTP API that answers without a password: what the app's health check probes.
inline constexpr int kManagementPort = 9883;
inline constexpr char kManagementHealthPath[] = "/api/v1/systree";

// Why the broker cannot be run here (no podman or runc, not root, no guest root); empty when it
// can.
std::string BrokerImageMissing();

// The guest's root, built once per process (many minutes when the cache is cold).
base::Result<std::string> BrokerGuestRoot();

// Points this process's podman at a store and configuration under `dir` (runc, the ulimits the
// runtime needs), so that the test's containers and images never meet anyone else's.
base::Status UsePrivatePodman(const std::string& dir);

// `program` of the guest's root (an absolute path inside it) as a command line of this machine:
// the root's own loader with the root's libraries, so that the guest's broker and clients run
// here as they are.
std::vector<std::string> GuestRootProgram(const std::string& guest_root,
                                          const std::string& program);

// Builds the image's root under `root`: the broker, its clients and their libraries from
// `guest_root`, busybox, and the guest's start script (`kBrokerGuestCommand`).
base::Status BuildBrokerRoot(const base::Context& ctx, const std::string& guest_root,
                             const std::string& root);

// The command of the image published for the guest: as the product's image's entrypoint, it
// hands the data folder to the broker's user and starts the broker on the mounted configuration.
inline const std::vector<std::string> kBrokerGuestCommand = {"/bin/busybox", "sh", "/start-broker"};

// Builds the image under `dir` and imports it as "localhost/pelmor-test/mosquitto:1", whose
// command runs the broker on /mosquitto/config/mosquitto.conf; answers that name.
base::Result<std::string> ImportBrokerImage(const base::Context& ctx, const std::string& guest_root,
                                            const std::string& dir);

}  // namespace pelmor::testing
