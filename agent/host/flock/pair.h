// Pairing: making this machine's guest run the DRBD resource of the flock's mesh, with its system
// link readdressed and the forwarded witness hop when the mesh asks for them, and recording the
// mesh in the mesh cache.
#pragma once

#include <vector>

#include "agent/guestagent/client/client.h"
#include "agent/host/core/config.h"
#include "agent/host/machine/guest_system.h"
#include "agent/platform/forwarder.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "shared/api/directive.h"
#include "shared/api/mesh.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

// The guest operations pairing uses.
class guestMesher {
 public:
  virtual ~guestMesher() = default;
  virtual base::Status Adjust(const base::Context& ctx,
                              const guestagent::ProvisionRequest& request) = 0;
  virtual base::Status BringUp(const base::Context& ctx, const guestagent::BringUpSpec& spec) = 0;
  virtual base::Status ConfigureNet(const base::Context& ctx,
                                    const guestagent::NetConfig& config) = 0;
};

// Starts (or keeps) the host's witness forwarder.
class witnessStarter {
 public:
  virtual ~witnessStarter() = default;
  virtual base::Status StartForwarder(const base::Context& ctx,
                                      const platform::ForwarderSpec& spec) = 0;
};

// The control-channel client as a guestMesher.
class clientMesher final : public guestMesher {
 public:
  explicit clientMesher(guestagent::Client& client) : client_(client) {}
  base::Status Adjust(const base::Context& ctx,
                      const guestagent::ProvisionRequest& request) override {
    return client_.Adjust(ctx, request);
  }
  base::Status BringUp(const base::Context& ctx, const guestagent::BringUpSpec& spec) override {
    return client_.BringUp(ctx, spec);
  }
  base::Status ConfigureNet(const base::Context& ctx,
                            const guestagent::NetConfig& config) override {
    return client_.ConfigureNet(ctx, config);
  }

 private:
  guestagent::Client& client_;
};

// The forwarder as a unit of `units`, its arguments recorded in the state folder so that a unit
// started with other arguments is restarted.
class platformWitness final : public witnessStarter {
 public:
  platformWitness(platform::UnitRunner& units, std::string record)
      : units_(units), record_(std::move(record)) {}
  base::Status StartForwarder(const base::Context& ctx,
                              const platform::ForwarderSpec& spec) override;

 private:
  platform::UnitRunner& units_;
  std::string record_;
};

// Where platformWitness records the forwarder's arguments: in the state folder.
std::string forwarderRecordPath(const Config& cfg);

// The "pair" directive.
api::DirectiveOutcome applyPair(const Config& cfg, const base::Context& ctx, guestMesher& guest,
                                witnessStarter& witness, GuestRebooter& rebooter,
                                const api::Directive& d, const base::Logf& logf);

// Applies `mesh` after checking all of it (checkMesh): the first error ends it.
base::Status reconcileMesh(const Config& cfg, const base::Context& ctx, guestMesher& guest,
                           witnessStarter& witness, GuestRebooter& rebooter,
                           const api::MeshSpec& mesh, const base::Logf& logf);

// The witness device configured, then the forwarder started toward the first diskless member.
base::Status bringUpWitness(const Config& cfg, const base::Context& ctx, guestMesher& guest,
                            witnessStarter& witness, const std::vector<api::MeshPeer>& members,
                            const api::MeshWitness& w, const base::Logf& logf);

// At every bring-up: the witness hop of the configuration's mesh (the recorded one), for a
// diskful node; a failure is only logged.
void restoreWitnessHop(const Config& cfg, const base::Context& ctx, guestMesher& guest,
                       witnessStarter& witness, const base::Logf& logf);

// Once after the first bring-up: resolves "mesh-record" when the resource is replicated, opens
// it when the guest replicates to peers this machine has no record of.
class StatusReader;
void warnIfMeshForgotten(const Config& cfg, const base::Context& ctx, StatusReader& guest,
                         notify::Notifier* n, const base::Logf& logf);

// The "mesh-record" alert resolved: what a pairing that did not fail sends.
notify::Alert meshRecordResolved(const Config& cfg);

}  // namespace pelmor::host
