// The guest's vocabulary: the one verb table it serves and advertises, and the dispatch over it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/guestagent/core/verbs_system.h"
#include "agent/guestfirmware/server.h"

namespace pelmor::guestagent {

// Acts change the guest's state and run one at a time; beside verbs run at any time.
enum class Lane { kAct, kBeside };

struct Verb {
  std::string_view name;
  Lane lane;
  guestfirmware::Outcome (*work)(const VerbCall& call);
};

// Every verb, in advertised order.
const std::vector<Verb>& VerbTable();
// The verb names of the table, in its order, as the handshake advertises them.
std::vector<std::string> GuestCapabilities();
// True for every verb that is not a beside verb of the table, unknown verbs included.
bool IsAct(std::string_view verb);
// Runs the verb's work, matched exactly; an unknown verb fails with
// "guestagent: unknown verb %q".
guestfirmware::Outcome Dispatch(const VerbCall& call, std::string_view verb);

}  // namespace pelmor::guestagent
