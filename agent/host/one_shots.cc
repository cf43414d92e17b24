/*
 * Turns each command's outcome into text and an exit code: a failed power-off shows only in the
 * log, a refused update in the code too.
 */
#include "agent/host/one_shots.h"

#include <ostream>

#include "agent/platform/qmp.h"

namespace pelmor::host {

int guestShutdown(const base::Context& ctx, const std::string& qmp_sock, const base::Logf& logf,
                  base::Duration grace) {
  // A socket path that does not exist counts as a guest already off, so this succeeds.
  if (base::Status s = platform::ShutdownVM(ctx, qmp_sock, grace); !s) {
    logf("guest-shutdown: {} (systemd will stop the VM the hard way)", s.error());
  } else {
    logf("guest-shutdown: the guest powered off cleanly");
  }
  return 0;
}

int fetchUpdate(std::ostream& out) {
  out << "this machine's update scripts predate the release it was offered; reinstall pelmor to "
         "keep updating\n";
  return 1;
}

}  // namespace pelmor::host
