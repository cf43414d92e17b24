// The handle of a launched or adopted guest, with the machine operations that go through QEMU's
// monitor (QMP). Each operation opens its own short QMP connection.
#pragma once

#include <cstdint>
#include <string>

#include "agent/platform/unit_runner.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace pelmor::platform {

// The time the guest gets after the power button.
inline constexpr base::Duration kGuestShutdownGrace = std::chrono::seconds(60);

class Guest {
 public:
  Guest() = default;
  // A handle for `unit` run by `units`; an empty unit stands for "no unit", whose unit
  // operations do nothing.
  Guest(std::string control_sock, std::string qmp_sock, std::string unit, UnitRunner* units)
      : control_sock_(std::move(control_sock)),
        qmp_sock_(std::move(qmp_sock)),
        unit_(std::move(unit)),
        units_(units) {}

  const std::string& ControlSock() const { return control_sock_; }
  const std::string& QMPSock() const { return qmp_sock_; }
  const std::string& unit() const { return unit_; }

  // Ends the guest's unit without QMP (kill, then wait for it to empty).
  base::Status Stop() const;

  // Presses the power button, then WaitStopped with the same grace.
  base::Status Shutdown(const base::Context& ctx, base::Duration grace) const;
  // Waits until the guest's unit has stopped.
  base::Status WaitStopped(const base::Context& ctx, base::Duration grace) const;
  // The accelerator QEMU runs the guest with ("kvm", "tcg", ...).
  base::Result<std::string> Accelerator(const base::Context& ctx) const;
  // The system link (net1) and the service link (net2) up or down.
  base::Status SetSystemLink(const base::Context& ctx, bool up) const;
  base::Status SetServiceLink(const base::Context& ctx, bool up) const;
  // The guest sends its gratuitous announcements on every link.
  base::Status AnnounceSelf(const base::Context& ctx) const;
  // Hot-adds one kMemoryStepMB module.
  base::Status AddMemory(const base::Context& ctx) const;
  // Base plus hot-plugged memory in MiB.
  base::Result<int64_t> MemoryMB(const base::Context& ctx) const;
  // Grows the state disk's block device to `size` bytes.
  base::Status ResizeStateDisk(const base::Context& ctx, int64_t size) const;

 private:
  std::string control_sock_;
  std::string qmp_sock_;
  std::string unit_;
  UnitRunner* units_ = nullptr;  // lives as long as the agent
};

}  // namespace pelmor::platform
