/*
 * Holds the latest reboot verdict under a mutex and serves it as one line per TCP connection.
 * Publish and Render may run on different threads.
 */
#include "agent/guestagent/deadman/gate.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/listener.h"

namespace pelmor::deadman {

using namespace std::chrono_literals;

base::Time Gate::now() const {
  return Now ? Now()
             : std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
}

void Gate::Publish(bool allowed, const base::Status& read) {
  // The clock is read before locking, so a caller's Now does not run under the mutex.
  const base::Time at = now();
  std::lock_guard lock(mutex_);
  // The old verdict and stamp stay in place, but Render ignores them while the verdict is unknown.
  if (!read) {
    known_ = false;
    return;
  }
  known_ = true;
  allowed_ = allowed;
  stamp_ = at;
}

std::string Gate::Render() {
  bool known, allowed;
  base::Time stamp;
  {
    // Copied together, so the line cannot mix two verdicts.
    std::lock_guard lock(mutex_);
    known = known_;
    allowed = allowed_;
    stamp = stamp_;
  }
  if (!known) return "pelmor-gate/1 allowed=? age=?\n";
  const int64_t age =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now() - stamp).count());
  return fmt::format("pelmor-gate/1 allowed={} age={}\n", allowed ? 1 : 0, age);
}

base::Status Gate::Serve(const base::Context& ctx, std::string_view address) {
  base::Result<base::Listener> listener = base::Listener::ListenTcp(address);
  if (!listener) return base::Fail(base::Wrapf(listener.error(), "deadman: listen {}", address));
  while (!ctx.Done()) {
    base::Result<base::Connection> conn = listener->Accept(ctx);
    if (!conn) {
      // An accept that fails because the context ended is a normal stop, not an error to log.
      if (ctx.Done()) break;
      Logf("deadman: gate accept: {}", conn.error());
      continue;
    }
    // Connections are answered one at a time, so a stalled peer must not hold up the next.
    conn->SetWriteDeadline(std::chrono::steady_clock::now() + 5s);
    (void)conn->WriteAll(ctx, Render());
    conn->Close();
  }
  listener->Close();
  return ctx.Err();
}

}  // namespace pelmor::deadman
