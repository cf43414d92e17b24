// Cancellation and deadlines handed down a call tree, as Go's context.Context.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/time.h"

namespace pelmor::base {

// The two errors a context ends with; a deadline tells itself apart from a cancel.
inline constexpr Sentinel kErrCanceled{"context canceled"};
inline constexpr Sentinel kErrDeadlineExceeded{"context deadline exceeded"};

class Context;

// Ends a context made by WithCancel and its children. Calling it again does nothing.
using CancelFunc = std::function<void()>;
// Ends a context with a cause that Cause() reports (Err() still says "context canceled").
using CancelCauseFunc = std::function<void(const Error& cause)>;

// Keeps an OnCancel callback registered; destroying it (or Reset) removes the callback, and
// waits for it to finish when it is running on another thread.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  void Reset();

 private:
  friend class Context;
  struct Impl;
  explicit CancelRegistration(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// A handle to shared cancellation state; copies see the same state. Thread-safe.
class Context {
 public:
  // The root: never cancelled, no deadline.
  static Context Background();

  // True once the context is cancelled or its deadline has passed.
  bool Done() const;
  // Success while running; kErrCanceled or kErrDeadlineExceeded once done.
  Status Err() const;
  // Why it ended: the cause given to a CancelCauseFunc, otherwise the same as Err().
  Status Cause() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<SteadyTime> Deadline() const;

  // Sleeps for `duration` unless the context ends first. True when the whole duration elapsed.
  bool WaitFor(Duration duration) const;
  // Sleeps until `deadline` unless the context ends first. True when the deadline was reached.
  bool WaitUntil(SteadyTime deadline) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs `callback` once when the context ends (at once, on this thread, when already done).
  // The callback runs on whichever thread ends the context; keep it short (close a socket,
  // kill a child). Drop the registration to unregister.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> callback) const;

  // The shared state behind the handles; defined and used only in context.cc.
  struct State;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelCauseFunc> WithCancelCause(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, SteadyTime);
  friend Context WithoutCancel(const Context&);
  explicit Context(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// A context that keeps nothing of the parent's cancellation or deadline.
Context WithoutCancel(const Context& parent);

}  // namespace pelmor::base
