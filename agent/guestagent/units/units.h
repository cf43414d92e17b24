// The systemd units the guest agent owns, written at every start of the control daemon into the
// runtime unit folder with the scripts they run: node storage and the chain that serves (primary
// storage, the service address, the apps, the reverse proxy and the dashboard), its target and
// the promotion hold that takes over when a member fails.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/embedded_file.h"
#include "base/error.h"

namespace pelmor::guestagent {

// Where the units and what they run live; each overridable from the agent's environment.
struct UnitPaths {
  std::string unit_dir = "/run/systemd/system";
  std::string tools_bin = "/etc/pelmor/tools/bin";
  std::string script_dir = "/run/pelmor/scripts";
  std::string bin_dir = "/var/lib/pelmor-bin";
  std::string hold_secs = "300";

  // PELMOR_UNIT_DIR, PELMOR_TOOLS_BIN, PELMOR_SCRIPT_DIR, PELMOR_BIN_DIR and
  // PELMOR_PROMOTION_HOLD_SECS, each used when set and not empty.
  static UnitPaths FromEnvironment();
};

// Writes the scripts and the ten units (a unit that is a runtime mask link is left alone),
// removes units of ours no longer rendered, and reloads systemd. Refuses an image without a
// tool profile or without bash in it.
base::Status WriteUnits(const base::Context& ctx, Executor& executor, const UnitPaths& paths);

// Masks one of the units for this boot (a link under the unit folder, kept by WriteUnits).
base::Status MaskRendered(const base::Context& ctx, Executor& executor, const UnitPaths& paths,
                          std::string_view unit);
// Lifts that mask and writes the units again.
base::Status UnmaskRendered(const base::Context& ctx, Executor& executor, const UnitPaths& paths,
                            std::string_view unit);

namespace internal {

// Unit file name → text, for these paths.
std::map<std::string, std::string> units(const UnitPaths& paths);
// The scripts the units run, as the program carries them.
std::span<const base::EmbeddedFile> embeddedScripts();
// Writes every embedded script into the script folder and makes them all executable with one
// chmod.
base::Status writeScripts(const base::Context& ctx, Executor& executor, const UnitPaths& paths);
// Removes the unit folder's "pelmor-" services, targets and timers that `rendered` lacks.
base::Status sweep(Executor& executor, const std::string& unit_dir,
                   const std::map<std::string, std::string>& rendered);

}  // namespace internal
}  // namespace pelmor::guestagent
