// `run --deadman`: the monitor wired to this guest, from the environment.
#pragma once

#include <optional>
#include <string_view>

#include "agent/guestagent/deadman/monitor.h"
#include "agent/guestfirmware/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::deadman {

// The environment as RunDeadman reads it: each nullopt when unset.
struct DeadmanEnv {
  std::optional<std::string_view> deadman;    // PELMOR_DEADMAN
  std::optional<std::string_view> jitter;     // PELMOR_DEADMAN_JITTER
  std::optional<std::string_view> tick;       // PELMOR_DEADMAN_TICK
  std::optional<std::string_view> gate_addr;  // PELMOR_GATE_ADDR

  static DeadmanEnv FromProcess();
};

inline constexpr base::Duration kDefaultDeadman = std::chrono::minutes(6);
inline constexpr base::Duration kDefaultJitter = std::chrono::minutes(1);
inline constexpr char kHostContactStamp[] = "/run/pelmor/.host-contact";

// Runs the monitor (and the gate, when an address is set) until `ctx` ends; returns its error.
// `log` receives lines without the "pelmor-deadman: " prefix that it adds.
base::Status RunDeadman(const base::Context& ctx, guestfirmware::Executor& executor,
                        const DeadmanEnv& env, const base::Logf& log);

namespace internal {

// The replication state: a lone node by its node-storage specification, else drbdsetup's.
base::Result<Fabric> readFabric(const base::Context& ctx, guestfirmware::Executor& executor);

}  // namespace internal
}  // namespace pelmor::deadman
