// Home Assistant's HTTP API on the guest's loopback address, asked with a short-lived access
// token obtained afresh for every operation from the system's control token: its health, the
// reconsider event, the recorder hold and its config entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/hass/entry.h"
#include "agent/hass/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace pelmor::hass {

// The control token of the system user, written by the preparation before each start.
inline constexpr char kControlTokenPath[] = "/run/pelmor/home-assistant/token";

// Wrapped into every failure that happens before Home Assistant is asked anything.
inline constexpr base::Sentinel kErrNoChannel{"the control channel is not set up on this node"};

enum Verdict : int {
  kVerdictUnknown = 0,
  kVerdictHealthy = 1,
  kVerdictStarting = 2,
  kVerdictUnhealthy = 3,
};

// "<what>: HTTP <code>", for an answer with an unexpected status.
base::Error HttpStatus(std::string what, int code);
// The code of the unexpected status `error` is or wraps; nullopt for any other error.
std::optional<int> HttpStatusCode(const base::Error& error);

// The base URL ("http://127.0.0.1:<port>") and a fresh access token.
struct Connection {
  std::string base_url;
  std::string access_token;
};
base::Result<Connection> Connect(const base::Context& ctx, Executor& executor, int64_t port);
// Trades the control token for an access token at Home Assistant's token endpoint.
base::Result<std::string> Exchange(const base::Context& ctx, const std::string& base_url,
                                   const std::string& control_token);

// Never fails: a failure of any step becomes a verdict.
Verdict Health(const base::Context& ctx, Executor& executor, int64_t port);
// The verdict of a failed step: a server error or no answer is unhealthy, anything else unknown.
Verdict Failed(const base::Error& error);

// Fires the event that asks the planted integration to re-derive what it offers.
base::Status Nudge(const base::Context& ctx, Executor& executor, int64_t port);
// Holds the recorder database still until Release.
base::Status Hold(const base::Context& ctx, Executor& executor, int64_t port);
// Lets the recorder go; false when Home Assistant had already given up the hold.
base::Result<bool> Release(const base::Context& ctx, Executor& executor, int64_t port);
// The config entries in Home Assistant's order.
base::Result<std::vector<Entry>> Readiness(const base::Context& ctx, Executor& executor,
                                           int64_t port);

namespace internal {
base::Result<bool> quiesce(const base::Context& ctx, const Connection& connection, bool hold);
base::Result<std::vector<Entry>> entries(const base::Context& ctx, const Connection& connection);
}  // namespace internal

}  // namespace pelmor::hass
