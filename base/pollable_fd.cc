#include "base/pollable_fd.h"

#include <algorithm>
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
