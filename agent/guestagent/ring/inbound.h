// The inbound socket: apps whose process restarts inside a running container announce the start
// here, one JSON line with their per-app token, and wait for the answer before they open their
// files, so that the ring takes a member first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/guestagent/core/executor.h"
#include "agent/guestagent/ring/ring_env.h"
#include "base/connection.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace pelmor::guestagent {

struct InboundRequest {
  std::string verb;
  std::string token;
};
PELMOR_JSON_FIELDS(InboundRequest, (verb, "verb"), (token, "token"));

struct InboundResponse {
  std::string error;
  std::string detail;
};
PELMOR_JSON_FIELDS(InboundResponse, (error, "error", base::kOmitEmpty),
                   (detail, "detail", base::kOmitEmpty));

// "<run dir>/agent.sock".
std::string InboundSocketPath(const internal::RingEnv& env);
// "<run dir>/<app>/inbound.token".
std::string InboundTokenPath(const internal::RingEnv& env, std::string_view app);

// Serves the socket until the context ends: up to 8 connections at once, each bounded to 30 s,
// its request to 2 s.
base::Status ListenInbound(const base::Context& ctx, Executor& executor,
                           const internal::RingEnv& env);

// One request on one connection.
base::Status ServeInbound(const base::Context& ctx, Executor& executor,
                          const internal::RingEnv& env, base::Connection& connection);

namespace internal {

// The app whose token file holds `token`, compared in constant time; tokens under 32
// characters match nothing.
std::optional<std::string> resolveCaller(Executor& executor, const RingEnv& env,
                                         std::string_view token);

}  // namespace internal

}  // namespace pelmor::guestagent
