/*
 * Keeps the process's single State, built on first use and replaced whole by `SetState`.
 */
#include "agent/cli/state.h"

namespace pelmor::cli {
namespace {

State& current() {
  static State s;
  return s;
}

}  // namespace

void SetState(State state) { current() = std::move(state); }
// The reference stays valid across `SetState`, but its contents change.
const State& state() { return current(); }

}  // namespace pelmor::cli
