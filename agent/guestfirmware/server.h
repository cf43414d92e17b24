// The guest's request server: reads requests off the control port, runs each in its own task
// and writes one response per request, acts one at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/guestfirmware/stream.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace pelmor::guestfirmware {

// What a handler hands back: a result (already encoded, or the encoder's failure), an error,
// both or neither. An error wins over a result; neither is a success without payload.
struct Outcome {
  std::optional<base::Result<std::string>> result;
  std::optional<base::Error> error;

  static Outcome None() { return {}; }
  static Outcome Failed(base::Error error) { return {std::nullopt, std::move(error)}; }
  // The value's JSON as the result.
  template <typename T>
  static Outcome Of(const T& value) {
    return {base::EncodeJson(value), std::nullopt};
  }
  // A Result<T>: its value as the result, or its error.
  template <typename T>
  static Outcome From(const base::Result<T>& value) {
    if (!value) return Failed(value.error());
    return Of(*value);
  }
  static Outcome From(const base::Status& status) {
    return status ? None() : Failed(status.error());
  }
};

// Called for every request but a cancel, from many tasks at once; the context ends when the
// request is cancelled, when the server's context ends, or when the handler returns.
using DispatchFunc = std::function<Outcome(const base::Context& ctx, std::string_view verb,
                                           const base::RawJson& payload)>;
// Whether a verb changes the guest's state and so must run alone.
using ActPredicate = std::function<bool(std::string_view verb)>;

// Requests that run at once. A request beyond them is answered at once with the error
// "guestfirmware: too many requests in flight (64)" and never runs, so that a host that floods
// the channel cannot make the guest start a thread per request; cancels are still carried out.
inline constexpr size_t kMaxRunningRequests = 64;

// Serves requests from `port` until the client goes away (no error), the port fails (its error)
// or `ctx` ends (the context's error, or the failure of the read that the closing cut short).
// Returns only after every handler it started has written its response. When `ctx` ends the
// port is closed once the running handlers have replied; otherwise it stays the caller's.
base::Status ServeFrames(const base::Context& ctx, Stream& port, const DispatchFunc& dispatch,
                         const ActPredicate& is_act);

}  // namespace pelmor::guestfirmware
