// The guest readiness manager: whether the guest system is ready (and serving), waiting for
// it, and pausing the promoter around maintenance.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/guest/config.h"
#include "agent/guest/control.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::guest {

// Holds no mutable state; safe for concurrent calls as its Control is.
class Manager {
 public:
  // Fills the defaults of unset settings, as NewManager.
  Manager(std::shared_ptr<Control> ctl, Config cfg, base::Clock& clock);

  const Config& config() const { return cfg_; }

  base::Result<std::string> SystemPath(const base::Context& ctx);
  base::Status WriteCert(const base::Context& ctx, std::string_view cert, std::string_view key);

  // Ready: nothing to serve here, or serving and healthy. Not ready while catching up.
  base::Result<bool> OSReady(const base::Context& ctx);
  // Ready and serving: primary, quorate, up to date and healthy.
  base::Result<bool> OSReadyServing(const base::Context& ctx);

  // Poll until ready, or fail once `ctx` ends; a poll in flight is never cut short by it.
  base::Status AwaitOSReady(const base::Context& ctx);
  base::Status AwaitOSReadyServing(const base::Context& ctx);

  // Pauses the promoter when one is configured.
  base::Status EnterMaintenance(const base::Context& ctx);
  // Resumes the promoter when one is configured, even after `ctx` has ended: the call is
  // detached from it and bounded by kDetachedCallBound instead.
  base::Status ExitMaintenance(const base::Context& ctx);

  // The health URL answers: asked of the guest, else probed from the host.
  bool probeReady(const base::Context& ctx);
  bool hostProbeReady(const base::Context& ctx, std::string_view url);
  base::Status await(const base::Context& ctx,
                     const std::function<base::Result<bool>(const base::Context&)>& test);

 private:
  std::shared_ptr<Control> ctl_;
  Config cfg_;
  base::Clock* clock_;  // a pointer, so that a rebuilt manager can be assigned
};

// A manager over `ctl` with the defaults filled into `cfg`.
Manager NewManager(std::shared_ptr<Control> ctl, Config cfg,
                   base::Clock& clock = base::RealClock());

}  // namespace pelmor::guest
