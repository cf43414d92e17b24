/*
 * Opens a TCP listener on loopback and closes it again; port 0 lets the system choose a free port,
 * so a busy one cannot fail the probe.
 */
#include <iostream>

#include "base/listener.h"
#include "base/test_launch.h"

namespace pelmor::base {

int TestLaunchListening(std::string_view who, const Logf& log) {
  Result<Listener> probe = Listener::ListenTcp("127.0.0.1:0");
  if (!probe) {
    log("{}: test launch: {}", who, probe.error().message());
    return 1;
  }
  probe->Close();
  std::cout << who << ": test launch ok\n" << std::flush;
  return 0;
}

}  // namespace pelmor::base
