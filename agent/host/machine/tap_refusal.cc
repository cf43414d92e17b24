#include "agent/host/machine/tap_refusal.h"

#include <fmt/format.h>

#include "agent/host/core/config.h"
#include "agent/platform/tap_holder.h"

namespace pelmor::host {
namespace {

// Where a node's guest keeps its control socket, under the node's data folder.
constexpr std::string_view kControlSockUnder = "/run/ctl.sock";

base::Error heldBy(const std::string& tap, const platform::TapHolder& holder) {
  const std::string& sock = holder.control_sock;
  if (sock.empty()) {
    return base::Errorf(
        "{} is held open by process {} ({}): the guest cannot have its network link while it "
        "does; end that process first",
        tap, holder.pid, holder.program);
  }
  if (!sock.ends_with(kControlSockUnder) || sock.size() == kControlSockUnder.size()) {
    return base::Errorf(
        "{} is in use by the guest of another pelmor node (process {}, control socket {}): this "
        "PC's network bridge carries one node; stop that node first",
        tap, holder.pid, sock);
  }
  const std::string folder = sock.substr(0, sock.size() - kControlSockUnder.size());
  MapEnvironment env;
  const std::string node = ConfigFromEnv(env, DataFolder::Linux(folder)).node;
  return base::Errorf(
      "{} is in use by the pelmor node {} at {} (its guest, process {}): this PC's network bridge "
      "carries one node; stop that node first (PELMOR_DATA_DIR={} pelmor stop)",
      tap, node, folder, holder.pid, folder);
}

}  // namespace

std::optional<base::Error> tapRefusal(const platform::QEMUSpec& spec) {
  std::vector<std::string> named{spec.witness_tap};
  // In the descriptor-passing modes the wrapper opens those two, not by name.
  if (!platform::internal::fdPassed(spec.net_mode)) {
    named.insert(named.begin(), {spec.system_tap, spec.service_tap});
  }
  for (const std::string& tap : named) {
    if (tap.empty()) continue;
    std::optional<platform::TapHolder> holder = platform::TapHeldBy(tap);
    // This node's own guest, still ending: the launch waits for its unit to come free.
    if (!holder || (!spec.control_sock.empty() && holder->control_sock == spec.control_sock)) {
      continue;
    }
    return heldBy(tap, *holder);
  }
  return std::nullopt;
}

}  // namespace pelmor::host
