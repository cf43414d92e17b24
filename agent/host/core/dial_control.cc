/*
 * Retries a Unix socket dial until it connects or the context ends, sleeping on the caller's clock
 * between attempts.
 */
#include "agent/host/core/dial_control.h"

#include <chrono>

namespace pelmor::host {

using namespace std::chrono_literals;

base::Result<base::Connection> dialControl(const base::Context& ctx, const std::string& path,
                                           base::Clock& clock) {
  base::Duration wait = 200ms;
  for (;;) {
    base::Result<base::Connection> conn = base::DialUnix(ctx, path);
    if (conn) return conn;
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    // A sleep that fails is taken as the context's end.
    if (!clock.Sleep(ctx, wait)) return base::Fail(ctx.Err().error());
    if (wait < 2s) wait *= 2;
  }
}

}  // namespace pelmor::host
