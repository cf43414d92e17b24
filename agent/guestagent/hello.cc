/*
 * Builds the guest's reply to the host and powers the guest off, both working through the executor
 * passed in.
 */
#include "agent/guestagent/hello.h"

#include <chrono>

#include "agent/guestfirmware/bundle.h"
#include "base/process.h"
#include "base/strings.h"

namespace pelmor::guestagent {

using namespace std::chrono_literals;

Hello HelloReply(guestfirmware::Executor& executor, std::vector<std::string> capabilities) {
  Hello hello;
  hello.capabilities = std::move(capabilities);
  if (auto boot_id = executor.ReadFile(kBootIDPath)) {
    hello.boot_id = std::string(base::TrimSpace(*boot_id));
  }
  hello.bundle = guestfirmware::RunningBundle(executor);
  return hello;
}

base::Status PowerOff(const base::Context& ctx, guestfirmware::Executor& executor) {
  // One 2 s budget covers the command and the polling after it together, so a slow command leaves
  // less time to poll.
  auto [own, cancel] = base::WithTimeout(base::WithoutCancel(ctx), 2s);
  base::RunResult result = executor.Run(own, "systemctl", {"poweroff", "--no-block"});
  base::Status outcome;
  if (!result.ok()) {
    outcome = base::Fail(base::CommandError({"systemctl", "poweroff", "--no-block"},
                                            result.status.error(), result.output));
  }
  // A power-off that the system has already begun counts, even when the command was cut off.
  while (!outcome && !own.Done()) {
    // systemctl exits non-zero here for states other than running, so the printed word decides and
    // the exit status is not looked at.
    base::RunResult state = executor.Run(own, "systemctl", {"is-system-running"});
    if (base::TrimSpace(state.output) == "stopping") outcome = {};
    if (!outcome) own.WaitFor(100ms);
  }
  cancel();
  return outcome;
}

}  // namespace pelmor::guestagent
