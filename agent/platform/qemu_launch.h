// Starting the guest's QEMU as a unit, adopting a running one, stopping and removing it, and the
// message tails of QEMU's log and the guest's serial console.
#pragma once

#include <string>
#include <string_view>

#include "agent/platform/guest.h"
#include "agent/platform/qemu_spec.h"
#include "agent/platform/unit_runner.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::platform {

// Starts the guest's unit and returns once QEMU is up: its control socket exists and its
// monitor answers (or, without a monitor, the unit still runs). A unit that dies during the
// launch fails it, with the last lines of QEMU's log and of the console in the error.
base::Result<Guest> Launch(const base::Context& ctx, UnitRunner& units, const QEMUSpec& spec);
// The handle of an already running guest; no check and no side effect.
Guest Adopt(UnitRunner& units, const QEMUSpec& spec);
// The spec's unit has at least one live process; any error counts as not running.
bool Running(const base::Context& ctx, UnitRunner& units, const QEMUSpec& spec);
// Stops a unit that is still known.
base::Status RemoveUnit(UnitRunner& units, std::string_view unit);
// "qemu: <tail of UnitLog>; console: <tail of SerialLog>", each part only when not empty.
std::string LastLines(const base::Context& ctx, const QEMUSpec& spec);

namespace internal {

inline constexpr base::Duration kUnitFreeGrace = std::chrono::seconds(90);
inline constexpr int64_t kSerialLogMax = 32 * 1024 * 1024;
inline constexpr int kLastLinesN = 3;
inline constexpr size_t kLastLineWidth = 160;
inline constexpr size_t kTailBytes = 16384;

// Makes the folder of a socket (0700 when missing) and refuses one that others may open.
base::Status secureSocketDir(std::string_view what, const std::string& socket_path);
// Rotates a serial log past kSerialLogMax to ".prev" and makes sure the file exists; never fails.
void prepareSerialLog(const std::string& path);
// The last n non-empty lines of the file's last kTailBytes, or "".
std::string tailFile(const std::string& path, int n);
// The last n non-empty lines of text, cleaned of control sequences, joined by " | ".
std::string lastLines(std::string_view text, int n);
bool unitStopped(UnitRunner& units, std::string_view unit);
base::Status waitUnitFree(const base::Context& ctx, UnitRunner& units, std::string_view unit,
                          base::Duration grace);
bool insideUnit(UnitRunner& units, std::string_view unit);
base::Status stopUnit(UnitRunner& units, std::string_view unit);
base::Status forceStopUnit(UnitRunner& units, std::string_view unit);

}  // namespace internal
}  // namespace pelmor::platform
