#include "base/pollable_fd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "base/connection.h"

namespace pelmor::base::internal {

Error TimeoutError(std::string_view op, std::string_view name) {
  return Error::Wrapping(fmt::format("{} {}: {}", op, name, kErrTimeout.text),
                         {Error(kErrTimeout), Error(kErrDeadlineExceeded)});
}

Error SystemError(int errno_value, std::string_view op, std::string_view name) {
  return Error::FromErrno(errno_value, op, name);
}

Error ClosedError(std::string_view op, std::string_view name) {
  return Error::Wrapping(fmt::format("{} {}: {}", op, name, kErrClosed.text), {Error(kErrClosed)});
}

int PollTimeout(SteadyTime deadline) {
  if (deadline == SteadyTime::max()) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

Status PollableFd::WaitReady(const Context& ctx, short events, SteadyTime deadline,
                             std::string_view op) {
  ThreadWake& wake = thisThreadWake();
  Status result;
  // Whether the callback ran: only then is there a wake-up to take back.
  std::atomic<bool> signalled = false;
  {
    CancelRegistration registration = ctx.OnCancel([&wake, &signalled] {
      signalled.store(true);
      Signal(wake);
    });
    for (;;) {
      if (ctx.Done()) {
        result = ctx.Err();
        break;
      }
      SteadyTime until = deadline;
      if (auto ctx_deadline = ctx.Deadline(); ctx_deadline && *ctx_deadline < until) {
        until = *ctx_deadline;
      }
      if (until != SteadyTime::max() && std::chrono::steady_clock::now() >= until) {
        // The context's own deadline: its timer may not have ended it yet, but it will.
        result = Fail(until == deadline ? TimeoutError(op, name_) : Error(kErrDeadlineExceeded));
        break;
      }
      Polled polled = PollOnce(events, wake, PollTimeout(until));
      if (polled.error == EINTR) continue;
      if (polled.error != 0) {
        result = Fail(SystemError(polled.error, "poll", name_));
        break;
      }
      if (polled.closed) {
        result = Fail(ClosedError(op, name_));
        break;
      }
      if (polled.ready) break;
      // A wake of the thread's own means the context ended: the loop's top says so.
    }
  }
  // The callback has finished or will never run: its wake-up can go.
  if (signalled.load()) Drain(wake);
  return result;
}

Status PollableFd::Enter(std::string_view op) {
  std::lock_guard lock(mu_);
  if (closed_ || !fd_.valid()) return Fail(ClosedError(op, name_));
  ++active_;
  return {};
}

void PollableFd::Leave() {
  std::lock_guard lock(mu_);
  if (--active_ == 0 && closed_) left_.notify_all();
}

UniqueFd PollableFd::Release() {
  std::unique_lock lock(mu_);
  left_.wait(lock, [this] { return active_ == 0; });
  closed_ = true;
  return std::move(fd_);
}

}  // namespace pelmor::base::internal
