/*
 * Answers the broker probe verb. It finds the broker's primary container through the installed
 * manifest, then has the mosquitto probe run against that container with the token from the
 * request. The manifest is read anew on each call, so nothing has to be refreshed after an update.
 */
#include "agent/guestagent/apps/mosquitto_verbs.h"

#include "agent/guestagent/apps/adapter_executor.h"
#include "agent/guestagent/apps/app_adapter.h"
#include "agent/guestagent/client/records_integrations.h"
#include "agent/guestagent/core/paths.h"
#include "agent/mosquitto/probe.h"
#include "agent/quadlet/quadlet.h"
#include "shared/manifest/manifest.h"

namespace pelmor::guestagent::internal {
namespace {

using guestfirmware::Outcome;

constexpr char kProbeVerb[] = "app.mosquitto.probe";

}  // namespace

Outcome MosquittoProbe(const VerbCall& call) {
  auto request = base::DecodeJson<MosquittoProbeRequest>(call.payload.text);
  if (!request) return Outcome::Failed(request.error());
  base::Result<std::string> text = call.executor.ReadFile(ManifestPath(kBrokerApp));
  // A probe without a broker has no sample to give, so this is an error, unlike the Home Assistant
  // nudge, which answers false.
  if (!text) {
    return Outcome::Failed(base::Wrapf(text.error(), "{}: {} is not installed on this volume",
                                       kProbeVerb, kBrokerApp));
  }
  base::Result<manifest::Parsed> parsed = manifest::Parse(*text);
  if (!parsed) {
    return Outcome::Failed(
        base::Wrapf(parsed.error(), "{}: {} does not parse", kProbeVerb, kBrokerApp));
  }
  AdapterExecutor executor(call.executor);
  // App "mosquitto" with a primary container "broker" gives the container name
  // pelmor-mosquitto-broker.
  base::Result<mosquitto::Sample> sample = ::pelmor::mosquitto::Probe(
      call.ctx, executor, quadlet::ContainerName(kBrokerApp, parsed->manifest.Primary().name),
      request->token);
  if (!sample) return Outcome::Failed(sample.error());
  return Outcome::Of(*sample);
}

}  // namespace pelmor::guestagent::internal
