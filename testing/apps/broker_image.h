// The household's broker as an image built from Debian's mosquitto on this machine: its program,
// its clients and their libraries, with the broker's user made 1883 as in the product's image,
// imported into a podman store of the test's own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pelmor::testing {

// Why the image cannot be built here (no mosquitto, podman or runc, not root); empty when it can.
std::string BrokerImageMissing();

// Points this process's podman at a store and configuration under `dir` (runc, the ulimits the
// runtime needs), so that the test's containers and images never meet anyone else's.
base::Status UsePrivatePodman(const std::string& dir);

// The management listener's two lines of the rendered configuration, which Debian's 2.0.11 does not
// know and for which it refuses the whole file.
inline constexpr std::string_view kManagementListener = "listener 9883";
inline constexpr std::string_view kManagementProtocol = "protocol http_api";

// `rendered` without the management listener's two lines.
std::string WithoutManagementListener(std::string_view rendered);

// Builds the image's root under `root`: the broker, its clients and their libraries, busybox, and
// the guest's start script (`kBrokerGuestCommand`).
base::Status BuildBrokerRoot(const base::Context& ctx, const std::string& root);

// The command of the image published for the guest: it starts the broker on the mounted
// configuration without the management listener, as the product's image's entrypoint hands the
// data folder to the broker's user, and stands in for the management listener's health answer
// (no password) with busybox's httpd on its port.
inline const std::vector<std::string> kBrokerGuestCommand = {"/bin/busybox", "sh", "/start-broker"};

// Builds the image under `dir` and imports it as "localhost/pelmor-test/mosquitto:1", whose
// command runs the broker on /mosquitto/config/mosquitto.conf; answers that name.
base::Result<std::string> ImportBrokerImage(const base::Context& ctx, const std::string& dir);

}  // namespace pelmor::testing
