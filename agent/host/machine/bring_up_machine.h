// The machine a bring-up starts from: whether the guest's QEMU already runs, adopting it, or
// launching a new one.
#pragma once

#include "agent/platform/guest.h"
#include "agent/platform/qemu_spec.h"
#include "agent/platform/unit_runner.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::host {

class GuestMachine {
 public:
  virtual ~GuestMachine() = default;
  // The guest's unit has live processes; any doubt counts as not running.
  virtual bool Running(const base::Context& ctx, const platform::QEMUSpec& spec) = 0;
  // The handle of the running guest, with no check.
  virtual platform::Guest Adopt(const platform::QEMUSpec& spec) = 0;
  // Starts the guest and returns once its QEMU is up.
  virtual base::Result<platform::Guest> Launch(const base::Context& ctx,
                                               const platform::QEMUSpec& spec) = 0;
};

// The guest as the platform's units run it.
class UnitGuestMachine final : public GuestMachine {
 public:
  // `units` outlives this.
  explicit UnitGuestMachine(platform::UnitRunner& units) : units_(units) {}

  bool Running(const base::Context& ctx, const platform::QEMUSpec& spec) override;
  platform::Guest Adopt(const platform::QEMUSpec& spec) override;
  base::Result<platform::Guest> Launch(const base::Context& ctx,
                                       const platform::QEMUSpec& spec) override;

 private:
  platform::UnitRunner& units_;
};

}  // namespace pelmor::host
