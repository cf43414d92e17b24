// The broker seen from inside its own container: its persistence flushed for a snapshot, and a
// retained token published and read back by the probe account, for the host's readiness and
// survival checks.
#pragma once

#include <string>
#include <string_view>

#include "agent/apps/apps.h"
#include "agent/apps/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace pelmor::mosquitto {

inline constexpr char kProbeTopic[] = "pelmor/probe";
// How long the broker is given to land its database after SIGUSR1.
inline constexpr base::Duration kFlushWait = std::chrono::seconds(3);

// Whether the broker serves clients, and the probe token it holds. The keys are capitalised.
struct Sample {
  bool serving = false;
  std::string token;
};
PELMOR_JSON_FIELDS(Sample, (serving, "Serving"), (token, "Token"));

// Has the broker in `container` write its persistence database, then waits kFlushWait for the
// write to land; a context that ends first gives its error.
base::Status Flush(const base::Context& ctx, apps::Executor& executor, std::string_view container);

// With a token: publishes it retained (QoS 1) and persisted first. Then: a broker that does not
// answer $SYS within 5 s is not serving; a serving one answers the retained token, empty when it
// holds none. Only a bad name or token, a failed publish or missing credentials are errors.
base::Result<Sample> Probe(const base::Context& ctx, apps::Executor& executor,
                           std::string_view container, std::string_view token,
                           const apps::AdapterFolders& folders = {});

namespace internal {

// Letters, digits, "-", "." and "_" only: the name goes on podman's command line.
base::Status safeName(std::string_view container);

}  // namespace internal
}  // namespace pelmor::mosquitto
