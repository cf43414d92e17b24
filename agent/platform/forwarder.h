// The witness forwarder: a separate program, run as a unit, that carries the guest's quorum
// witness traffic to the flock's cloud witness over mutual TLS.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/unit_runner.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::platform {

inline constexpr std::string_view kForwarderUnit = "pelmor-witness-forwarder.service";

struct ForwarderSpec {
  std::string binary;       // the forwarder program
  std::string listen;       // the address it listens on
  std::string target;       // the address it forwards to
  std::string cert;         // client certificate
  std::string key;          // its private key
  std::string ca;           // the authority to trust
  std::string server_name;  // the name expected in the target's certificate
  std::string unit;         // empty: kForwarderUnit
  // A file that keeps the arguments of the unit this starts; empty: nothing is kept and a
  // running forwarder is left as it is.
  std::string record;

  std::string UnitName() const { return unit.empty() ? std::string(kForwarderUnit) : unit; }
};

// Starts the forwarder's unit, which restarts it whenever it exits. A forwarder that runs already
// is left running when its recorded arguments are these (or nothing is recorded); one started
// with other arguments (another target, certificate or server name) is stopped and started
// anew, so that the witness this node votes through is the one the mesh names.
base::Status StartForwarder(const base::Context& ctx, UnitRunner& units, const ForwarderSpec& spec);

namespace internal {
// The unit's argument list.
std::vector<std::string> forwarderArgs(const ForwarderSpec& spec);
// The unit has live processes.
bool forwarderRunning(UnitRunner& units, const ForwarderSpec& spec);
}  // namespace internal

}  // namespace pelmor::platform
