// The warden: watches the agent's beat from outside and ends an agent process that stopped
// beating, or that never finished starting, so that the service manager restarts it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/host/core/beat.h"
#include "agent/host/core/beat_event.h"
#include "agent/platform/service_control.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"

namespace pelmor::host {

// Silent checks of a running agent before it is ended (about 33 s).
inline constexpr int kWardenAfter = 5;
// Checks an agent may stay start-pending, beating or not (about 60 s).
inline constexpr int kStartAfter = 9;
inline constexpr std::string_view kAgentService = "pelmor-agent";

// One check at a time, so the counting can be driven step by step.
class WardenWatch {
 public:
  // Watches the service `agent`: the agent's, but for tests that run beside one.
  WardenWatch(BeatEvent& event, platform::ServiceControl& services, base::Logf logf,
              base::Clock& clock, base::Duration every = kBeatTick,
              std::string_view agent = kAgentService);
  // Looks for a beat, asks the agent's status, counts, and ends the process at its limit.
  void check();

 private:
  BeatEvent& event_;
  platform::ServiceControl& services_;
  base::Logf logf_;
  base::Clock& clock_;
  const base::Duration every_;
  const std::string agent_;
  Misses misses_;
  platform::ServiceStatus prev_;
};

// The warden's watch, one check per period until `ctx` ends. `open_event` and `connect` give
// the beat event and the service manager; their failures end it with "the beat event: ..." or
// "the service manager: ...".
base::Status Warden(
    const base::Context& ctx,
    const std::function<base::Result<std::unique_ptr<BeatEvent>>()>& open_event,
    const std::function<base::Result<std::unique_ptr<platform::ServiceControl>>()>& connect,
    const base::Logf& logf, base::Clock& clock = base::RealClock(),
    base::Duration every = kBeatTick);

}  // namespace pelmor::host
