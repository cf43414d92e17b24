// Connecting the host to the guest's control socket and greeting it: once (connectAndHandshake)
// or until it answers (reconnect), for re-adoption, recovery and the upgrade paths.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "agent/guestagent/client/client.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace pelmor::host {

// One greeting's time-out, and the window within which a guest that is still starting is
// greeted again.
inline constexpr base::Duration kGreetTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kGreetWindow = std::chrono::seconds(30);

// How the dialers wait: sleeps on `clock`; time-outs are contexts from `timeout`, a plain
// deadline unless a test moves its fake clock on with them.
struct ChannelWaits {
  using Timeout = std::function<std::pair<base::Context, base::CancelFunc>(const base::Context&,
                                                                           base::Duration)>;
  base::Clock* clock = &base::RealClock();
  Timeout timeout = [](const base::Context& ctx, base::Duration d) {
    return base::WithTimeout(ctx, d);
  };
};

// Dials `path` once and greets the guest, each greeting within kGreetTimeout, again at once
// after a greeting that only ran out of time while kGreetWindow lasts. A dropped channel, any
// other failure or the end of `ctx` ends it with that error and the connection closed.
base::Result<std::unique_ptr<guestagent::Client>> connectAndHandshake(
    const base::Context& ctx, const std::string& path, const ChannelWaits& waits = {});

// connectAndHandshake until it succeeds, waiting 1 s before the first attempt and doubling the
// wait while below 15 s (1, 2, 4, 8, 16 s, then 16 s on). Fails only with the context's error.
base::Result<std::unique_ptr<guestagent::Client>> reconnect(const base::Context& ctx,
                                                            const std::string& path,
                                                            const base::Logf& log,
                                                            const ChannelWaits& waits = {});

}  // namespace pelmor::host
